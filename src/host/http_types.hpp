#pragma once
// The records of an HTTP exchange that the client and the transfer loop share: the
// request, the answer, a body streamed in or out, and the client's settings.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/encoding.hpp"
#include "foundation/result.hpp"

namespace tarvexo {

// The cap of a response body when neither the client nor the request sets one.
inline constexpr std::uint64_t kDefaultMaxResponseBytes = 32 * 1024 * 1024;
inline constexpr int kMaxRedirects = 10;
// Headers of the agent's own protocol; they stay with the host they were meant for.
inline constexpr std::string_view kAgentHeaderPrefix = "X-Tarvexo-";
// Idle transfer handles kept per client, so that connections are reused.
inline constexpr std::size_t kMaxIdleHandles = 32;
// How much of an unwanted body is read and dropped so that the connection can serve
// the next request; past this the connection is dropped instead.
inline constexpr std::uint64_t kMaxDrainedBodyBytes = 64 * 1024;

enum class PlainHttp {
  refused,        // https:// only
  loopback_only,  // http:// to 127.0.0.0/8, ::1 and localhost as well
  allowed,        // http:// to any host
};

struct HttpHeader {
  std::string name{};
  std::string value{};
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first value of the header, matched in any letter case; null when absent.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

// The message of a response whose body (stated or received) is larger than `cap`;
// the error is of kind ErrorKind::body_over_cap.
std::string body_cap_exceeded_message(std::uint64_t cap);

// A 2xx answer.
constexpr bool is_success_status(int status) { return status >= 200 && status < 300; }

// "404 Not Found"; a code without a standard phrase gives "<unknown status code>".
std::string status_with_reason(int status);

// A request body read in pieces (a file upload). `read` fills the buffer and answers
// how many bytes it wrote, 0 at the end; it must give exactly `size` bytes in all.
// `rewind` starts it again from the beginning, needed when a connection is retried
// or a 307/308 redirect resends the body; without it such a resend fails.
struct HttpBodySource {
  std::uint64_t size = 0;
  std::function<Result<std::size_t>(std::span<std::uint8_t> buffer)> read{};
  std::function<Result<void>()> rewind{};
};

// Receives the body of a successful (2xx) response piece by piece; an error stops
// the transfer with that error. It is first called with no bytes as soon as the
// response's headers are in, so that it learns of the 2xx answer even when the body
// then fails to arrive (a time-out, a connection cut).
using HttpBodySink = std::function<Result<void>(std::span<const std::uint8_t> bytes)>;

struct HttpClientConfig {
  // The whole request, the body included; 0 means no limit.
  std::chrono::milliseconds timeout{0};
  // Establishing the connection; 0 means libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // DER certificates trusted beside the system trust store.
  std::vector<Bytes> extra_root_certificates{};
  bool follow_redirects = true;
  PlainHttp plain_http = PlainHttp::refused;
  std::uint64_t max_response_bytes = kDefaultMaxResponseBytes;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  // Sent in this order.
  HttpHeaders headers{};
  std::string body{};
  // When set, the body is read from it instead of `body`.
  std::optional<HttpBodySource> body_source{};
  // Override the client's settings for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::chrono::milliseconds> connect_timeout{};
  std::optional<std::uint64_t> max_response_bytes{};
  // The caller wants only the status: the body is dropped unread, whatever its size
  // (no cap applies), and the answer is complete once its headers are in.
  bool discard_body = false;
  // Ends the transfer when no byte has moved for this long (whole seconds), for
  // long downloads that an overall time-out would cut.
  std::optional<std::chrono::seconds> stall_timeout{};
};

struct HttpResponse {
  int status = 0;
  // The headers of the final response, in order.
  HttpHeaders headers{};
  // The body; empty when a sink took it.
  std::string body{};
  // The address that answered, after redirects.
  std::string url{};

  // The first value of the header, matched in any letter case.
  const std::string* header(std::string_view name) const;
};

// A body read from an open file from offset 0 with pread, `size` bytes; rewindable.
// The descriptor must stay open for the transfer.
HttpBodySource body_source_from_fd(int fd, std::uint64_t size);
// A sink that writes every piece to an open file.
HttpBodySink body_sink_to_fd(int fd);

}  // namespace tarvexo
