#pragma once
// Signed requests to the portal: the JSON POST that every portal endpoint takes
// (check-ins, task results) and the header set of file transfers.
//
// A signed JSON POST carries the authentication items in its body and two headers:
// `X-Tarvexo-Body-Sha256`, the SHA-256 of the exact bytes sent (so the hash covers
// the items), and `X-Tarvexo-Auth-Sig-V2`, the v2 signature over that hash with the
// same timestamp as `auth_sig`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "host/host_key.hpp"
#include "host/http_client.hpp"
#include "foundation/json.hpp"
#include "foundation/result.hpp"

namespace tarvexo::trust {

inline constexpr std::string_view kContentTypeHeader = "Content-Type";
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kBodySha256Header = "X-Tarvexo-Body-Sha256";
inline constexpr std::string_view kAuthSigV2Header = "X-Tarvexo-Auth-Sig-V2";

// The headers of a file transfer, in the order they are set.
inline constexpr std::string_view kDeviceKeyHeader = "X-Tarvexo-Device-Key";
inline constexpr std::string_view kDeviceIdHeader = "X-Tarvexo-Device-Id";
inline constexpr std::string_view kTransferTokenHeader = "X-Tarvexo-Transfer-Token";
inline constexpr std::string_view kAgentPubkeyHeader = "X-Tarvexo-Agent-Pubkey";
inline constexpr std::string_view kAuthTsHeader = "X-Tarvexo-Auth-Ts";
inline constexpr std::string_view kAuthSigHeader = "X-Tarvexo-Auth-Sig";
inline constexpr std::string_view kFileSha256Header = "X-Tarvexo-File-Sha256";

// A signed JSON POST ready to send: the exact body bytes and the headers in order.
struct PreparedPost {
  std::string body;
  HttpHeaders headers;
  // The timestamp of both signatures; none when the request goes unsigned.
  std::optional<std::int64_t> signed_at;
};

// Adds the authentication items to the body (fresh ones replace any it holds),
// serialises it compactly with sorted keys and sets `Content-Type` and, when it
// signed, the body hash and the v2 signature. Without a host key the body goes out
// unchanged with `Content-Type` alone. Fails only when the body is not a JSON object.
Result<PreparedPost> prepare_signed_post(json::Value body, const HostKey* host_key,
                                         std::string_view enroll_key, std::string_view device_id);

// The argument record of `build_signed_post`.
struct SignedPost {
  // A JSON object; consumed by the call.
  json::Value body;
  // Carries the caller's time-outs and trusted roots.
  SharedHttpClient client;
  // The full endpoint address.
  std::string url;
  std::string enroll_key;
  std::string device_id;
  // Absent: the request goes unsigned.
  std::shared_ptr<const HostKey> host_key;
};

// Signs the body with `prepare_signed_post` and sends it as a POST on the record's
// client. Any HTTP status is a response for the caller to judge; only transport
// failures (and a body that is not an object) are errors. With a sink, the body of a
// 2xx answer goes to it instead of into the response.
boost::asio::awaitable<Result<HttpResponse>> build_signed_post(SignedPost post);
boost::asio::awaitable<Result<HttpResponse>> build_signed_post(SignedPost post,
                                                               HttpBodySink sink);

// Adds the headers of a file-transfer request: the device key, device id and
// transfer token; with a host key the public key, timestamp and v1 signature, and,
// with a file hash, the file hash, the same hash as body hash and the v2 signature
// over it (nine headers, or six without a hash); without a host key only the file
// hash, when given.
void add_transfer_auth_headers(HttpHeaders& headers, const HostKey* host_key,
                               std::string_view device_key, std::string_view device_id,
                               std::string_view transfer_token,
                               std::optional<std::string_view> file_sha256);
// The same with the timestamp given.
void add_transfer_auth_headers_at(HttpHeaders& headers, const HostKey* host_key,
                                  std::string_view device_key, std::string_view device_id,
                                  std::string_view transfer_token,
                                  std::optional<std::string_view> file_sha256,
                                  std::int64_t timestamp);

}  // namespace tarvexo::trust
