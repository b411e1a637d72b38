// The local DLP endpoint's head framing, parsing, reply head and routing on
// arbitrary bytes from a local client.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dlp/dlp_endpoint_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto end = tarvexo::dlp::find_dlp_head_end(input);
  const auto request = tarvexo::dlp::parse_dlp_endpoint_head(input.substr(0, end.value_or(input.size())));
  tarvexo::dlp::DlpPolicyConfig policy;
  policy.enabled = true;
  policy.browser_dlp_token = "token";
  (void)tarvexo::dlp::route_dlp_request(request, policy);
  (void)tarvexo::dlp::build_dlp_response_head("200 OK", "text/plain", 0, request.origin);
  return 0;
}
