#include "host/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "foundation/text.hpp"

namespace tarvexo {
namespace {

constexpr std::string_view kSchemeSeparator = "://";

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The scheme a text begins with ("https" of "https://..."); empty when the text
// does not begin with a scheme name and "://".
std::string_view written_scheme(std::string_view text) {
  const std::size_t separator = text.find(kSchemeSeparator);
  if (separator == std::string_view::npos || separator == 0) return {};
  const std::string_view name = text.substr(0, separator);
  const bool well_formed = is_ascii_alpha(name.front()) && std::ranges::all_of(name, [](char c) {
                             return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
                           });
  return well_formed ? name : std::string_view();
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

const UrlScheme* find_scheme(const UrlRules& rules, std::string_view scheme) {
  const auto found = std::ranges::find_if(
      rules.schemes, [scheme](const UrlScheme& known) { return equals_ignore_ascii_case(known.name, scheme); });
  return found == rules.schemes.end() ? nullptr : &*found;
}

}  // namespace

Result<UrlParts> read_url(std::string_view text, const UrlRules& rules) {
  std::string full;
  if (const std::string_view scheme = written_scheme(text); !scheme.empty()) {
    if (text.substr(scheme.size() + kSchemeSeparator.size()).starts_with('/')) return fail("invalid URL");
    full = std::string(text);
  } else if (!rules.scheme_when_missing.empty()) {
    full = std::string(rules.scheme_when_missing).append(kSchemeSeparator).append(text);
  } else {
    return fail("invalid URL");
  }
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url) return fail("out of memory");
  if (curl_url_set(url.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail("invalid URL");
  }
  UrlParts parts;
  parts.scheme = ascii_lowercase(part(url.get(), CURLUPART_SCHEME).value_or(""));
  const UrlScheme* scheme = find_scheme(rules, parts.scheme);
  if (scheme == nullptr && !rules.other_schemes) return fail("unsupported URL scheme: " + parts.scheme);
  parts.host = part(url.get(), CURLUPART_HOST).value_or("");
  if (parts.host.empty()) return fail("invalid URL: no host");
  parts.has_user_info = part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
                        part(url.get(), CURLUPART_OPTIONS);
  if (const auto port = part(url.get(), CURLUPART_PORT)) {
    // libcurl has checked it already: decimal, at most 65535.
    parts.port = parse_unsigned_decimal<std::uint16_t>(*port);
    if (!parts.port) return fail("invalid URL");
    parts.port_written = true;
  } else if (scheme != nullptr && scheme->default_port != 0) {
    parts.port = scheme->default_port;
  }
  parts.path = part(url.get(), CURLUPART_PATH).value_or("/");
  parts.query = part(url.get(), CURLUPART_QUERY);
  parts.fragment = part(url.get(), CURLUPART_FRAGMENT);
  parts.url = part(url.get(), CURLUPART_URL).value_or("");
  return parts;
}

std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace tarvexo
