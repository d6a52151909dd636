// Stands in for the emulated GPIO tree where libfuse3 is not available for
// the target: every GPIO test then skips with this reason.
#include "gpio_fs.hpp"

namespace tarsio::test::gpio_fs {
namespace {

const std::string REASON = "built without libfuse3 for this target";

}  // namespace

std::string mount_in_private_namespace() { return REASON; }
const std::string& unavailable_reason() { return REASON; }
std::vector<std::pair<std::string, std::string>> writes() { return {}; }
void clear_writes() {}
bool exported(int) { return false; }
void refuse_export(int) {}
void raise_edge(int) {}
int pollers(int) { return 0; }

}  // namespace tarsio::test::gpio_fs
