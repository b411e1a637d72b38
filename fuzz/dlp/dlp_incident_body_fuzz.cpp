// The incident body a local client posts, with its metadata cleaning.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dlp/dlp_endpoint_routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)tarvexo::dlp::read_browser_incident(body);  // refusals are expected; only crashes count
  return 0;
}
