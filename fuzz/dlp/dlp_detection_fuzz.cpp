// Detection and masking on arbitrary text (any bytes, not only UTF-8), with a
// keyword and a custom pattern taken from the input itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dlp/dlp_detectors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  tarvexo::dlp::DlpPolicyConfig policy;
  policy.detect_vkn = true;
  const std::size_t cut = input.find('\n');
  const std::string_view text = cut == std::string_view::npos ? input : input.substr(cut + 1);
  if (cut != std::string_view::npos) {
    policy.custom_keywords = {std::string(input.substr(0, cut))};
    policy.custom_regexes = {std::string(input.substr(0, cut))};
  }
  (void)tarvexo::dlp::detect_sensitive_data(text, policy);
  (void)tarvexo::dlp::mask_sensitive_text(text, policy);
  return 0;
}
