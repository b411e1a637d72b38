// Silent-install arguments of a task payload: any text splits or is refused, and an
// accepted list keeps its limits.
#include <cstdint>
#include <string_view>

#include "delivery/install_tasks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo::delivery;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto arguments = parse_silent_install_args(bytes)) {
    if (arguments->size() > kMaxSilentArgs) __builtin_trap();
    for (const auto& argument : *arguments) {
      if (argument.empty() || argument.size() > kMaxSilentArgsBytes) __builtin_trap();
    }
  }
  return 0;
}
