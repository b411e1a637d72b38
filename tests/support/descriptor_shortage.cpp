#include "support/descriptor_shortage.hpp"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "support/test_rerun.hpp"

namespace tarvexo::test {
namespace {

constexpr std::string_view kShortageMarker = "TARVEXO_TEST_DESCRIPTOR_SHORTAGE";
// Switches the dynamic type check off (see the file).
constexpr std::string_view kSuppressions = TARVEXO_TEST_DATA_DIR "/support/descriptor_shortage.supp";

}  // namespace

std::string descriptor_shortage_ubsan_options() {
  const char* current = std::getenv("UBSAN_OPTIONS");
  std::string options = current != nullptr ? current : "";
  if (!options.empty()) options += ':';
  return options + "suppressions=" + std::string(kSuppressions);
}

bool run_current_test_where_descriptors_run_out() {
  if (is_inner_run(kShortageMarker)) return true;
  rerun_current_test({"env", "UBSAN_OPTIONS=" + descriptor_shortage_ubsan_options()}, kShortageMarker);
  return false;
}

}  // namespace tarvexo::test
