// Stands in for the emulated GPIO tree where it is not built (no libfuse3
// for the target, or turned off): every GPIO test then skips with this reason.
#include "gpio_fs.hpp"

namespace tarsio::test::gpio_fs {
namespace {

const std::string REASON = "emulated GPIO tree not built for this target (TARSIO_GPIO_FS off or no libfuse3)";

}  // namespace

std::string mount_in_private_namespace() { return REASON; }
const std::string& unavailable_reason() { return REASON; }
std::vector<std::pair<std::string, std::string>> writes() { return {}; }
void clear_writes() {}
bool exported(int) { return false; }
void refuse_export(int) {}
void raise_edge(int) {}
int pollers(int) { return 0; }
void set_controller(int, const std::string&, int) {}

}  // namespace tarsio::test::gpio_fs
