// Hex strings come from policy rule text: parsing and matching must hold for any
// text, and a parsed string must match within its step budget.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "detection/yara/hex_string.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo::detection::yara;
  // The first half is the pattern, the rest the buffer it is matched against.
  const std::size_t split = size / 2;
  const std::string_view text(reinterpret_cast<const char*>(data), split);
  auto tokens = parse_hex_string(text);
  if (!tokens) return 0;
  const std::span<const std::uint8_t> buffer(data + split, size - split);
  for (std::size_t start = 0; start < buffer.size(); ++start) {
    std::uint32_t steps = 0;
    auto end = match_hex_tokens(buffer, start, *tokens, steps);
    if (steps > kHexStepsPerStart || (end && (*end < start || *end > buffer.size()))) std::abort();
  }
  return 0;
}
