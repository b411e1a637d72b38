#pragma once
// The one reader of URLs, on libcurl's URL parser: scheme, host, port and path, and
// whatever libcurl refuses refused. Each caller brings its own rules: the schemes it
// takes with their default ports, and the scheme a text without one is read with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tarvexo {

struct UrlScheme {
  std::string_view name;  // lower case
  // The port of a URL that names none; 0 where such a URL has no port.
  std::uint16_t default_port = 0;
};

struct UrlRules {
  // The schemes taken, compared ignoring ASCII case.
  std::span<const UrlScheme> schemes;
  // Whether any other scheme is taken too (with no default port), for callers that
  // judge the scheme themselves.
  bool other_schemes = false;
  // A text without "scheme://" is read as if it began with this scheme and "://";
  // empty: such a text is refused.
  std::string_view scheme_when_missing;
};

// Any scheme, with no default port; a text without "scheme://" is refused.
inline constexpr UrlRules kAnySchemeUrl{.schemes = {}, .other_schemes = true, .scheme_when_missing = {}};

struct UrlParts {
  std::string scheme;  // lower case
  // A user name, password or options before an "@" in the authority, even empty ones.
  bool has_user_info = false;
  // As written, except that libcurl writes an IPv4 address as a dotted quad (it reads
  // "10.1" or octal parts too) and an IPv6 address in brackets without its zone.
  std::string host;
  // The written port, else the scheme's default; none where neither is.
  std::optional<std::uint16_t> port;
  bool port_written = false;
  std::string path;  // "/" at least
  std::optional<std::string> query;     // without its "?"
  std::optional<std::string> fragment;  // without its "#"
  // The whole URL as libcurl writes it back; it equals a text written in that one form.
  std::string url;
};

// Refused (with "invalid URL"): what libcurl's parser refuses, and an authority that
// does not follow exactly two slashes after the scheme (libcurl would read
// "https:///x" as the host "x"). A host libcurl leaves empty gives "invalid URL: no
// host"; a scheme the rules do not take, "unsupported URL scheme: " and the scheme.
Result<UrlParts> read_url(std::string_view text, const UrlRules& rules);

// The host without the brackets of an IPv6 address.
std::string_view bare_host(std::string_view host);

}  // namespace tarvexo
