/*
 * Picks one chip from a list the caller has already gathered and returns its index into that list,
 * or nothing when no chip fits.
 */
#include "os/gpio_chips.hpp"

namespace tarsio::gpio {
namespace {

bool names_pin_controller(const ChipInfo& chip) { return chip.label.rfind("pinctrl-", 0) == 0; }

std::optional<std::size_t> header_chip(const std::vector<ChipInfo>& chips) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < chips.size(); ++i) {
        if (names_pin_controller(chips[i])) return i;
        // The strict comparison keeps the earlier chip on a tie: with 54, 8 and 54 lines, index 0
        // stays.
        if (!best || chips[i].lines > chips[*best].lines) best = i;
    }
    return best;
}

}  // namespace

std::optional<std::size_t> choose_chip(const std::vector<ChipInfo>& chips, const std::string& wanted) {
    if (wanted.empty()) return header_chip(chips);
    for (std::size_t i = 0; i < chips.size(); ++i) {
        if (chips[i].path == wanted || chips[i].name == wanted || chips[i].label == wanted) return i;
    }
    return std::nullopt;
}

}  // namespace tarsio::gpio
