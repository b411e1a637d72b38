#include "trust/signed_request.hpp"

#include "foundation/crypto.hpp"
#include "foundation/unix_time.hpp"
#include "trust/identity.hpp"

namespace tarvexo::trust {

namespace {

Result<HttpRequest> signed_post_request(SignedPost& post) {
  if (!post.client) return fail("no HTTP client for " + post.url);
  auto prepared = prepare_signed_post(std::move(post.body), post.host_key.get(), post.enroll_key,
                                      post.device_id);
  if (!prepared) return fail(std::move(prepared.error()));
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(post.url);
  request.headers = std::move(prepared->headers);
  request.body = std::move(prepared->body);
  return request;
}

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> build_signed_post(SignedPost post) {
  auto request = signed_post_request(post);
  if (!request) co_return fail(std::move(request.error()));
  co_return co_await async_send(std::move(post.client), std::move(*request));
}

boost::asio::awaitable<Result<HttpResponse>> build_signed_post(SignedPost post,
                                                               HttpBodySink sink) {
  auto request = signed_post_request(post);
  if (!request) co_return fail(std::move(request.error()));
  co_return co_await async_send(std::move(post.client), std::move(*request), std::move(sink));
}

Result<PreparedPost> prepare_signed_post(json::Value body, const HostKey* host_key,
                                         std::string_view enroll_key, std::string_view device_id) {
  if (!body.is_object()) return fail("request body is not a JSON object");
  PreparedPost post;
  post.signed_at = add_request_auth_fields(body, host_key, enroll_key, device_id);
  post.body = json::dump_compact(body);
  post.headers.push_back({std::string(kContentTypeHeader), std::string(kJsonContentType)});
  if (post.signed_at) {
    const std::string body_hash = sha256_hex(post.body);
    post.headers.push_back({std::string(kBodySha256Header), body_hash});
    post.headers.push_back(
        {std::string(kAuthSigV2Header),
         sign_enroll_message_ext(*host_key, enroll_key, device_id, *post.signed_at, body_hash)});
  }
  return post;
}

void add_transfer_auth_headers(HttpHeaders& headers, const HostKey* host_key,
                               std::string_view device_key, std::string_view device_id,
                               std::string_view transfer_token,
                               std::optional<std::string_view> file_sha256) {
  add_transfer_auth_headers_at(headers, host_key, device_key, device_id, transfer_token,
                               file_sha256, unix_time_now_secs());
}

void add_transfer_auth_headers_at(HttpHeaders& headers, const HostKey* host_key,
                                  std::string_view device_key, std::string_view device_id,
                                  std::string_view transfer_token,
                                  std::optional<std::string_view> file_sha256,
                                  std::int64_t timestamp) {
  auto add = [&](std::string_view name, std::string_view value) {
    headers.push_back({std::string(name), std::string(value)});
  };
  add(kDeviceKeyHeader, device_key);
  add(kDeviceIdHeader, device_id);
  add(kTransferTokenHeader, transfer_token);
  if (host_key == nullptr) {
    if (file_sha256) add(kFileSha256Header, *file_sha256);
    return;
  }
  add(kAgentPubkeyHeader, host_key->public_key_text());
  add(kAuthTsHeader, std::to_string(timestamp));
  add(kAuthSigHeader, sign_enroll_message(*host_key, device_key, device_id, timestamp));
  if (file_sha256) {
    add(kFileSha256Header, *file_sha256);
    add(kBodySha256Header, *file_sha256);
    add(kAuthSigV2Header,
        sign_enroll_message_ext(*host_key, device_key, device_id, timestamp, *file_sha256));
  }
}

}  // namespace tarvexo::trust
