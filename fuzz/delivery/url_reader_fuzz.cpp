// URLs from outside (settings, the environment, the portal's replies) as every caller
// reads them: whatever libcurl accepts must come out with the shape the callers rely
// on, and the checks built on the reader must stay within their own rules.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "delivery/package_fetch.hpp"
#include "delivery/update/update_download.hpp"
#include "foundation/text.hpp"
#include "host/machine_settings.hpp"
#include "host/url.hpp"
#include "inventory/perf/perf_sampler.hpp"

namespace {

void require_url(bool condition) {
  if (!condition) std::abort();
}

constexpr std::array<tarvexo::UrlScheme, 2> kWebSchemes{{{"https", 443}, {"http", 80}}};
constexpr tarvexo::UrlRules kHostPortToo{
    .schemes = kWebSchemes, .other_schemes = true, .scheme_when_missing = "https"};

void check_parts(const tarvexo::UrlParts& parts) {
  require_url(!parts.host.empty());
  require_url(parts.host.find_first_of("/@?# \t\r\n") == std::string::npos);
  for (char c : parts.scheme) require_url(!(c >= 'A' && c <= 'Z'));
  require_url(parts.path.starts_with('/'));
  require_url(!parts.port_written || parts.port.has_value());
}

constexpr std::string_view kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto parts = tarvexo::read_url(text, kHostPortToo)) check_parts(*parts);
  if (auto parts = tarvexo::read_url(text, tarvexo::kAnySchemeUrl)) {
    check_parts(*parts);
    require_url(!parts->url.empty());
  }

  if (auto portal = tarvexo::normalize_portal_url(text)) {
    require_url(portal->size() <= tarvexo::kMaxPortalUrlBytes);
    require_url(portal->starts_with("https://") || portal->starts_with("http://"));
  }
  if (auto target = tarvexo::inventory::perf::portal_probe_target(text)) {
    require_url(target->rfind(':') != std::string::npos);
  }
  const std::string origin = tarvexo::delivery::update::update_server_origin(text);
  require_url(origin.find_first_of("@?#") == std::string::npos);
  if (tarvexo::delivery::is_valid_peer_url(text, kHash)) {
    const std::string_view url = tarvexo::trim(text);
    require_url(url.starts_with("http://") && url.size() > kHash.size());
    require_url(tarvexo::equals_ignore_ascii_case(url.substr(url.size() - kHash.size()), kHash));
  }
  return 0;
}
