#pragma once
// The pieces both small HTTP/1.1 servers of the agent (the DLP browser endpoint and
// the LAN peer cache) build their request and reply heads from. Each server keeps its
// own lenient reading of the request line and of where its headers stop; what they
// share is here, so that the two cannot drift apart in how a header is found or a
// token compared.
//
//   const std::vector<std::string_view> lines = split_http_lines(text);
//   std::optional<std::string_view> token = find_http_header(std::span(lines).subspan(1), "X-Token");
//   if (http_tokens_equal(*token, stored)) ...

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvexo {

inline constexpr std::string_view kHttpHeadEnd = "\r\n\r\n";

// The offset just past the first CR LF CR LF of the received bytes; none before it.
std::optional<std::size_t> find_http_head_end(std::string_view received);

// The text cut at every CR LF; always at least one line (the text itself when it holds
// none), and an empty last line when the text ends with CR LF.
std::vector<std::string_view> split_http_lines(std::string_view text);

struct HttpHeaderLine {
  // Trimmed of white space at both ends.
  std::string_view name;
  std::string_view value;
};

// A header line cut at its first colon; none without one.
std::optional<HttpHeaderLine> split_http_header_line(std::string_view line);

// The trimmed value of the named header among the lines (names compared ignoring
// ASCII case); when it is given more than once, the last one wins.
std::optional<std::string_view> find_http_header(std::span<const std::string_view> lines, std::string_view name);

struct HttpField {
  std::string_view name;
  std::string_view value;
};

// "HTTP/1.1 <status>", one "<name>: <value>" line per field, in order, and the blank
// line; every line ended by CR LF.
std::string write_http_reply_head(std::string_view status, std::span<const HttpField> fields);

// Whether two tokens hold the same bytes, compared in constant time for tokens of one
// length: how long it takes tells nothing about where they differ.
bool http_tokens_equal(std::string_view presented, std::string_view expected);

}  // namespace tarvexo
