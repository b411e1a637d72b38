// The diff reaches the portal from whatever a watched file or a monitored command
// holds: for any two texts it must stay within 12 lines and 480 characters, never
// cut a character in two and never show a private-key block.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "detection/fim/redacting_diff.hpp"
#include "foundation/text.hpp"

namespace {

std::size_t key_blocks(std::string_view text) {
  std::size_t found = 0;
  for (std::size_t at = text.find(tarvexo::detection::fim::kRedactedPrivateKey);
       at != std::string_view::npos;
       at = text.find(tarvexo::detection::fim::kRedactedPrivateKey, at + 1)) {
    ++found;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvexo;
  using namespace tarvexo::detection::fim;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first NUL byte (or the middle) separates the old text from the new one.
  std::size_t split = bytes.find('\0');
  if (split == std::string_view::npos) split = bytes.size() / 2;
  const std::string_view old_text = bytes.substr(0, split);
  const std::string_view new_text = bytes.substr(std::min(split + 1, bytes.size()));
  const auto diff = diff_file_contents(old_text, new_text);
  if (!diff) return 0;
  if (diff->empty() || count_scalars(*diff) > kMaxDiffChars) std::abort();
  if (static_cast<std::size_t>(std::count(diff->begin(), diff->end(), '\n')) >= kMaxDiffLines) {
    // Only the texts' own lines could add breaks, and lines never hold "\n".
    std::abort();
  }
  if (is_valid_utf8(old_text) && is_valid_utf8(new_text) && !is_valid_utf8(*diff)) std::abort();
  if (key_blocks(redact_secrets(*diff)) != key_blocks(*diff)) std::abort();
  return 0;
}
