#include "host/http_answer_head.hpp"

#include "foundation/text.hpp"

namespace tarvexo {
namespace {

// Digits alone, as HTTP writes a number.
std::optional<std::uint64_t> read_decimal(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  return parse_unsigned_decimal<std::uint64_t>(text);
}

}  // namespace

HeadRead read_answer_head(std::string_view in, AnswerHead& head) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return in.size() > kMaxAnswerHeadBytes ? HeadRead::invalid : HeadRead::incomplete;
  if (end + 4 > kMaxAnswerHeadBytes) return HeadRead::invalid;
  const std::string_view lines = in.substr(0, end + 2);
  const std::size_t first_end = lines.find("\r\n");
  const std::string_view status_line = lines.substr(0, first_end);
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ') return HeadRead::invalid;
  const auto status = read_decimal(status_line.substr(9, 3));
  if (!status || *status < 100 || (status_line.size() > 12 && status_line[12] != ' ')) return HeadRead::invalid;
  head.status = static_cast<int>(*status);
  head.headers.clear();
  head.size = end + 4;
  bool keep_alive = status_line[7] == '1';
  bool chunked = false;
  std::optional<std::uint64_t> length;
  for (std::size_t at = first_end + 2; at < lines.size();) {
    const std::size_t line_end = lines.find("\r\n", at);
    const std::string_view line = lines.substr(at, line_end - at);
    at = line_end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadRead::invalid;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_ascii(line.substr(colon + 1));
    if (equals_ignore_ascii_case(name, "Content-Length")) {
      length = read_decimal(value);
      if (!length) return HeadRead::invalid;
    } else if (equals_ignore_ascii_case(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (equals_ignore_ascii_case(name, "Connection") && equals_ignore_ascii_case(value, "close")) {
      keep_alive = false;
    }
    head.headers.push_back({std::string(name), std::string(value)});
  }
  const bool no_body = head.status < 200 || head.status == 204 || head.status == 304;
  if (no_body) {
    head.body_bytes = 0;
  } else if (chunked || !length || *length > kMaxDrainedBodyBytes) {
    head.body_bytes.reset();
  } else {
    head.body_bytes = length;
  }
  if (!keep_alive) head.body_bytes.reset();
  return HeadRead::complete;
}

}  // namespace tarvexo
