#include "foundation/http_head.hpp"

#include <openssl/crypto.h>

#include "foundation/text.hpp"

namespace tarvexo {

std::optional<std::size_t> find_http_head_end(std::string_view received) {
  const std::size_t at = received.find(kHttpHeadEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kHttpHeadEnd.size();
}

std::vector<std::string_view> split_http_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find("\r\n");
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 2);
  }
}

std::optional<HttpHeaderLine> split_http_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HttpHeaderLine{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

std::optional<std::string_view> find_http_header(std::span<const std::string_view> lines, std::string_view name) {
  std::optional<std::string_view> value;
  for (std::string_view line : lines) {
    auto header = split_http_header_line(line);
    if (header && equals_ignore_ascii_case(header->name, name)) value = header->value;
  }
  return value;
}

std::string write_http_reply_head(std::string_view status, std::span<const HttpField> fields) {
  std::string head;
  head.append("HTTP/1.1 ").append(status).append("\r\n");
  for (const HttpField& field : fields) head.append(field.name).append(": ").append(field.value).append("\r\n");
  head.append("\r\n");
  return head;
}

bool http_tokens_equal(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace tarvexo
