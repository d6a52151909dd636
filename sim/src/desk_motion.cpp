#include "tarsio/sim/desk_motion.hpp"

#include <array>
#include <cmath>

#include "motion_math.hpp"

namespace tarsio::sim {
namespace {

using namespace motion;

// A slow swing: amplitude in degrees, period in seconds, and its rate.
struct Swing {
    double centre, amplitude, period, phase;
    double angle(double t) const { return centre + amplitude * std::sin(2.0 * PI * t / period + phase); }
    double rate(double t) const {
        return amplitude * 2.0 * PI / period * std::cos(2.0 * PI * t / period + phase);
    }
};

constexpr Swing HEADING{90.0, 40.0, 40.0, 0.0};
constexpr Swing ROLL{0.0, 6.0, 11.0, 0.0};
constexpr Swing PITCH{0.0, 4.0, 17.0, 1.0};

// A room-frame vector seen from the board, for a board turned by heading h
// about z, then pitch p about y, then roll r about x (radians).
std::array<double, 3> in_board_frame(const std::array<double, 3>& v, double r, double p, double h) {
    // Undo the heading, then the pitch, then the roll.
    const double x1 = std::cos(h) * v[0] + std::sin(h) * v[1];
    const double y1 = -std::sin(h) * v[0] + std::cos(h) * v[1];
    const double z1 = v[2];
    const double x2 = std::cos(p) * x1 - std::sin(p) * z1;
    const double z2 = std::sin(p) * x1 + std::cos(p) * z1;
    const double y3 = std::cos(r) * y1 + std::sin(r) * z2;
    const double z3 = -std::sin(r) * y1 + std::cos(r) * z2;
    return {x2, y3, z3};
}

// The same turn as a unit quaternion (w, x, y, z).
std::array<double, 4> quaternion(double r, double p, double h) {
    const double cr = std::cos(r / 2), sr = std::sin(r / 2);
    const double cp = std::cos(p / 2), sp = std::sin(p / 2);
    const double ch = std::cos(h / 2), sh = std::sin(h / 2);
    return {cr * cp * ch + sr * sp * sh, sr * cp * ch - cr * sp * sh, cr * sp * ch + sr * cp * sh,
            cr * cp * sh - sr * sp * ch};
}

}  // namespace

DeskMotion::DeskMotion(std::uint32_t seed) : random_(seed) {}

Sample DeskMotion::at(std::chrono::nanoseconds since_boot) {
    const double t = std::chrono::duration<double>(since_boot).count();
    const double r = radians(ROLL.angle(t)), p = radians(PITCH.angle(t)), h = radians(HEADING.angle(t));
    const double dr = ROLL.rate(t), dp = PITCH.rate(t), dh = HEADING.rate(t);  // degrees per second
    const auto noisy = [&](std::array<double, 3> v, double sigma) {
        for (double& c : v) c += sigma * noise_(random_);
        return v;
    };

    // Body rates from the rates of the three angles.
    const std::array<double, 3> rates = {dr - dh * std::sin(p), dp * std::cos(r) + dh * std::cos(p) * std::sin(r),
                                         -dp * std::sin(r) + dh * std::cos(p) * std::cos(r)};
    const BoardState board{in_board_frame({0.0, 0.0, GRAVITY}, r, p, h),
                           in_board_frame({FIELD_NORTH, 0.0, FIELD_UP}, r, p, h), rates,
                           {HEADING.angle(t), ROLL.angle(t), PITCH.angle(t)}, quaternion(r, p, h)};
    return sample_of(board, noisy, since_boot);
}

std::shared_ptr<Chip> chip_on_desk(std::uint32_t seed) {
    auto chip = std::make_shared<Chip>();
    chip->set_motion(std::make_shared<DeskMotion>(seed));
    return chip;
}

}  // namespace tarsio::sim
