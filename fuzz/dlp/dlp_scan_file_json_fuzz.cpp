// The JSON form of a scan-file body, its strict base64 and the decision on what it
// decodes to.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dlp/dlp_endpoint_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto content = tarvexo::dlp::read_scan_file_content(std::move(body), "application/json", "h.txt", "host", "ai",
                                                      false);
  if (!content) return 0;
  tarvexo::dlp::DlpPolicyConfig policy;
  policy.enabled = true;
  policy.browser_dlp_enabled = true;
  tarvexo::dlp::DlpIncidentQueue incidents;
  (void)tarvexo::dlp::decide_scan_file_request(content->bytes, content->filename, content->hostname,
                                               content->channel, false, policy, incidents);
  return 0;
}
