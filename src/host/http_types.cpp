#include "host/http_types.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "foundation/text.hpp"
#include "host/files.hpp"

namespace tarvexo {

std::string body_cap_exceeded_message(std::uint64_t cap) {
  return "response body exceeds " + std::to_string(cap) + " bytes";
}

namespace {

constexpr std::string_view kUnknownStatus = "<unknown status code>";

struct StatusPhrase {
  int code;
  std::string_view phrase;
};

// The standard reason phrases.
constexpr std::array kStatusPhrases{
    StatusPhrase{100, "Continue"},
    StatusPhrase{101, "Switching Protocols"},
    StatusPhrase{102, "Processing"},
    StatusPhrase{103, "Early Hints"},
    StatusPhrase{200, "OK"},
    StatusPhrase{201, "Created"},
    StatusPhrase{202, "Accepted"},
    StatusPhrase{203, "Non-Authoritative Information"},
    StatusPhrase{204, "No Content"},
    StatusPhrase{205, "Reset Content"},
    StatusPhrase{206, "Partial Content"},
    StatusPhrase{207, "Multi-Status"},
    StatusPhrase{208, "Already Reported"},
    StatusPhrase{226, "IM Used"},
    StatusPhrase{300, "Multiple Choices"},
    StatusPhrase{301, "Moved Permanently"},
    StatusPhrase{302, "Found"},
    StatusPhrase{303, "See Other"},
    StatusPhrase{304, "Not Modified"},
    StatusPhrase{305, "Use Proxy"},
    StatusPhrase{307, "Temporary Redirect"},
    StatusPhrase{308, "Permanent Redirect"},
    StatusPhrase{400, "Bad Request"},
    StatusPhrase{401, "Unauthorized"},
    StatusPhrase{402, "Payment Required"},
    StatusPhrase{403, "Forbidden"},
    StatusPhrase{404, "Not Found"},
    StatusPhrase{405, "Method Not Allowed"},
    StatusPhrase{406, "Not Acceptable"},
    StatusPhrase{407, "Proxy Authentication Required"},
    StatusPhrase{408, "Request Timeout"},
    StatusPhrase{409, "Conflict"},
    StatusPhrase{410, "Gone"},
    StatusPhrase{411, "Length Required"},
    StatusPhrase{412, "Precondition Failed"},
    StatusPhrase{413, "Payload Too Large"},
    StatusPhrase{414, "URI Too Long"},
    StatusPhrase{415, "Unsupported Media Type"},
    StatusPhrase{416, "Range Not Satisfiable"},
    StatusPhrase{417, "Expectation Failed"},
    StatusPhrase{418, "I'm a teapot"},
    StatusPhrase{421, "Misdirected Request"},
    StatusPhrase{422, "Unprocessable Entity"},
    StatusPhrase{423, "Locked"},
    StatusPhrase{424, "Failed Dependency"},
    StatusPhrase{425, "Too Early"},
    StatusPhrase{426, "Upgrade Required"},
    StatusPhrase{428, "Precondition Required"},
    StatusPhrase{429, "Too Many Requests"},
    StatusPhrase{431, "Request Header Fields Too Large"},
    StatusPhrase{451, "Unavailable For Legal Reasons"},
    StatusPhrase{500, "Internal Server Error"},
    StatusPhrase{501, "Not Implemented"},
    StatusPhrase{502, "Bad Gateway"},
    StatusPhrase{503, "Service Unavailable"},
    StatusPhrase{504, "Gateway Timeout"},
    StatusPhrase{505, "HTTP Version Not Supported"},
    StatusPhrase{506, "Variant Also Negotiates"},
    StatusPhrase{507, "Insufficient Storage"},
    StatusPhrase{508, "Loop Detected"},
    StatusPhrase{510, "Not Extended"},
    StatusPhrase{511, "Network Authentication Required"},
};

}  // namespace

std::string status_with_reason(int status) {
  auto row = std::ranges::find(kStatusPhrases, status, &StatusPhrase::code);
  return std::to_string(status) + " " +
         std::string(row == kStatusPhrases.end() ? kUnknownStatus : row->phrase);
}

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (equals_ignore_ascii_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

const std::string* HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

HttpBodySource body_source_from_fd(int fd, std::uint64_t size) {
  auto offset = std::make_shared<std::uint64_t>(0);
  HttpBodySource source;
  source.size = size;
  source.read = [fd, size, offset](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    std::uint64_t left = size - std::min(*offset, size);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    if (want == 0) return std::size_t{0};
    while (true) {
      ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(*offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_text(errno));
      if (n == 0) return fail("file ended before its announced size");
      *offset += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  };
  source.rewind = [offset]() -> Result<void> {
    *offset = 0;
    return {};
  };
  return source;
}

HttpBodySink body_sink_to_fd(int fd) {
  return [fd](std::span<const std::uint8_t> bytes) { return write_all(fd, as_text(bytes)); };
}

}  // namespace tarvexo
