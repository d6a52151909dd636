/*
 * Answers trigger requests by running the action tied to each service and replying with its
 * success and its line. The constructor makes one service per action, and serve() gives each
 * service its turn. save_calibration() and load_calibration() are bodies for such actions: they
 * turn a driver failure into a refusal carrying the driver's last error.
 */
#include "chip_services.hpp"

#include <array>
#include <utility>

#include "service.hpp"
#include "std_srvs.h"

namespace tarsio::ros2 {
namespace {

using TriggerService = Service<std_srvs_srv_dds__Trigger_Request_, std_srvs_srv_dds__Trigger_Response_>;

const ServiceType TRIGGER{std_srvs_srv_dds__Trigger_Request__desc, std_srvs_srv_dds__Trigger_Response__desc,
                          "std_srvs/srv/Trigger"};

std::string levels(const CalibrationStatus& status) {
    return "sys " + std::to_string(status.sys) + ", gyro " + std::to_string(status.gyro) + ", accel " +
           std::to_string(status.accel) + ", mag " + std::to_string(status.mag);
}

}  // namespace

struct ChipServices::Impl {
    // One service and the line its reply points to until its next.
    struct Trigger {
        // The reply holds a bare pointer into this string, so the string has to outlive the
        // handler that fills it.
        std::string message;
        std::unique_ptr<TriggerService> service;
    };
    // Fixed in number and place: each handler keeps a reference to its own element, which a
    // growing vector would move.
    std::array<Trigger, 3> triggers;
};

ChipServices::ChipServices(const Entity& participant, const Options& options, std::uint32_t first_id, Action save,
                           Action load, Action reset)
    : impl_(std::make_unique<Impl>()) {
    // The order sets the ids: with a first_id of 100, save gets 100, load 101 and reset 102. The
    // loop below indexes this and triggers together, so both need the same length.
    const std::pair<const char*, Action> actions[] = {
        {"~/save_calibration", std::move(save)}, {"~/load_calibration", std::move(load)}, {"~/reset", std::move(reset)}};
    for (std::size_t i = 0; i < impl_->triggers.size(); ++i) {
        Impl::Trigger& trigger = impl_->triggers[i];
        trigger.service = std::make_unique<TriggerService>(
            participant, options, actions[i].first, TRIGGER, first_id + static_cast<std::uint32_t>(i),
            [&trigger, action = actions[i].second](const auto&, auto& reply) {
                Answer answer = action();
                // Moved out of the local answer before the pointer is taken, as that answer is
                // gone once the handler returns.
                trigger.message = std::move(answer.message);
                reply.success = answer.success;
                reply.message = const_cast<char*>(trigger.message.c_str());
            });
    }
}

// Defined here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
ChipServices::~ChipServices() = default;

void ChipServices::serve() {
    for (Impl::Trigger& trigger : impl_->triggers) trigger.service->serve();
}

std::vector<const Entity*> ChipServices::readers() const {
    std::vector<const Entity*> out;
    for (const Impl::Trigger& trigger : impl_->triggers) out.push_back(&trigger.service->endpoints().request_reader());
    return out;
}

std::vector<const Entity*> ChipServices::writers() const {
    std::vector<const Entity*> out;
    for (const Impl::Trigger& trigger : impl_->triggers) out.push_back(&trigger.service->endpoints().reply_writer());
    return out;
}

Answer save_calibration(BNO055& device, const std::string& path) {
    if (path.empty()) return {false, "no calibration_file is set: nowhere to save the profile"};
    const CalibrationStatus status = device.getCalibrationStatus();
    // Checked before anything is written, so that a partial calibration leaves an earlier profile
    // in place.
    if (!status.isFullyCalibrated()) {
        return {false, "calibration is incomplete (" + levels(status) + "): " + path + " is kept as it is"};
    }
    if (!device.saveCalibrationProfile(path, false)) return {false, device.lastError().message};
    return {true, "saved the profile to " + path};
}

Answer load_calibration(BNO055& device, const std::string& path) {
    if (path.empty()) return {false, "no calibration_file is set: no profile to load"};
    if (!device.loadCalibrationFile(path)) return {false, device.lastError().message};
    return {true, "loaded the profile from " + path};
}

}  // namespace tarsio::ros2
