#include "dlp/dlp_browser_endpoint.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "dlp/dlp_endpoint_request.hpp"
#include "dlp/dlp_endpoint_routes.hpp"
#include "foundation/accept_loop.hpp"
#include "foundation/log.hpp"
#include "foundation/runtime.hpp"

namespace tarvexo::dlp {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kEndpointNoThrow = asio::as_tuple(asio::use_awaitable);

// What one connection holds while its request is read.
struct DlpConnection {
  tcp::socket& socket;
  asio::steady_timer timer;
  Clock::time_point deadline;
  std::vector<char> head;
  std::size_t received = 0;
  std::size_t head_length = 0;
};

enum class DlpReadEnd { data, closed, gave_up };

struct DlpRead {
  DlpReadEnd end = DlpReadEnd::gave_up;
  std::size_t bytes = 0;
};

// One read bounded by the request's deadline: past it, or on an error, the
// connection is given up without a reply.
asio::awaitable<DlpRead> read_before_deadline(DlpConnection& connection, asio::mutable_buffer buffer) {
  if (Clock::now() >= connection.deadline) co_return DlpRead{};
  connection.timer.expires_at(connection.deadline);
  auto outcome = co_await (connection.socket.async_read_some(buffer, kEndpointNoThrow) ||
                           connection.timer.async_wait(kEndpointNoThrow));
  if (outcome.index() == 1) co_return DlpRead{};
  auto [error, bytes] = std::get<0>(outcome);
  if (error == asio::error::eof) co_return DlpRead{DlpReadEnd::closed, 0};
  if (error) co_return DlpRead{};
  if (bytes == 0) co_return DlpRead{DlpReadEnd::closed, 0};
  co_return DlpRead{DlpReadEnd::data, bytes};
}

// Reads until the blank line; false when the connection is given up or answered 431.
asio::awaitable<bool> read_dlp_head(DlpConnection& connection, const DlpEndpointLimits& limits) {
  while (connection.head_length == 0) {
    if (connection.received >= kMaxDlpHeadBytesWithoutEnd) {
      const std::string_view no_body;
      // The connection is given up either way; a reply it did not take changes nothing.
      (void)co_await write_dlp_endpoint_response(connection.socket, "431 Headers Too Large", "text/plain", no_body,
                                                 std::nullopt, limits.write_deadline);
      co_return false;
    }
    auto free = asio::buffer(connection.head.data() + connection.received,
                             connection.head.size() - connection.received);
    const DlpRead read = co_await read_before_deadline(connection, free);
    if (read.end != DlpReadEnd::data) co_return false;
    connection.received += read.bytes;
    const std::string_view received(connection.head.data(), connection.received);
    connection.head_length = find_dlp_head_end(received).value_or(0);
  }
  co_return true;
}

asio::awaitable<Result<void>> reply_json(DlpConnection& connection, const DlpEndpointRequest& request,
                                         std::string_view status, std::string_view body,
                                         const DlpEndpointLimits& limits) {
  co_return co_await write_dlp_endpoint_response(connection.socket, status, "application/json", body,
                                                 request.origin, limits.write_deadline);
}

asio::awaitable<Result<void>> reply_error(DlpConnection& connection, const DlpEndpointRequest& request,
                                          DlpRouteError error, const DlpEndpointLimits& limits) {
  co_return co_await reply_json(connection, request, error.status, error.body, limits);
}

// The scan-file body: what came with the head, then chunks until the announced
// length, the peer's end or the deadline; none when the connection is given up.
asio::awaitable<std::optional<std::string>> read_scan_file_body(DlpConnection& connection,
                                                                std::uint64_t content_length) {
  std::string body;
  body.reserve(content_length);
  const std::size_t early = std::min<std::size_t>(connection.received - connection.head_length, content_length);
  body.append(connection.head.data() + connection.head_length, early);
  std::vector<char> chunk(kScanFileReadChunkBytes);
  while (body.size() < content_length) {
    const std::size_t want = std::min<std::size_t>(content_length - body.size(), chunk.size());
    const DlpRead read = co_await read_before_deadline(connection, asio::buffer(chunk.data(), want));
    if (read.end == DlpReadEnd::gave_up) co_return std::nullopt;
    if (read.end == DlpReadEnd::closed) break;
    body.append(chunk.data(), read.bytes);
  }
  co_return body;
}

asio::awaitable<Result<void>> serve_dlp_scan_file(DlpConnection& connection, const DlpEndpointRequest& request,
                                                  DlpPolicyConfig policy, const DlpEndpointLimits& limits,
                                                  const DlpEndpointSources& sources) {
  if (auto refused = check_scan_file_length(request.content_length)) {
    co_return co_await reply_error(connection, request, *refused, limits);
  }
  auto body = co_await read_scan_file_body(connection, request.content_length);
  if (!body) co_return Result<void>{};
  if (body->size() < request.content_length) {
    co_return co_await reply_error(connection, request, kIncompleteBody, limits);
  }
  // Decoding, extraction and detection of up to 8 MiB stay off the runtime's workers.
  // The job holds its own copies and the queue: a cancelled connection does not wait for it.
  auto decide = [body = std::move(*body), request, policy = std::move(policy),
                 incidents = sources.incidents]() mutable
      -> std::expected<std::string, DlpRouteError> {
    auto content = read_scan_file_content(std::move(body), request.content_type, request.filename,
                                          request.hostname, request.channel, request.report);
    if (!content) return std::unexpected(content.error());
    return json::dump_compact(decide_scan_file_request(content->bytes, content->filename, content->hostname,
                                                       content->channel, content->report, policy, *incidents));
  };
  auto decided = co_await run_blocking(std::move(decide));
  if (!decided) co_return Result<void>{};
  if (!*decided) co_return co_await reply_error(connection, request, decided->error(), limits);
  const std::string reply = std::move(**decided);
  co_return co_await reply_json(connection, request, "200 OK", reply, limits);
}

asio::awaitable<Result<void>> serve_dlp_incident(DlpConnection& connection, const DlpEndpointRequest& request,
                                                 const DlpEndpointLimits& limits, const DlpEndpointSources& sources) {
  if (auto refused = check_incident_length(request.content_length, connection.head_length)) {
    co_return co_await reply_error(connection, request, *refused, limits);
  }
  const std::size_t wanted = connection.head_length + request.content_length;
  while (connection.received < wanted) {
    auto free = asio::buffer(connection.head.data() + connection.received,
                             connection.head.size() - connection.received);
    const DlpRead read = co_await read_before_deadline(connection, free);
    if (read.end == DlpReadEnd::gave_up) co_return Result<void>{};
    if (read.end == DlpReadEnd::closed) break;
    connection.received += read.bytes;
  }
  const std::string_view body(connection.head.data() + connection.head_length,
                              std::min(connection.received, wanted) - connection.head_length);
  auto incident = read_browser_incident(body);
  if (!incident) co_return co_await reply_error(connection, request, kInvalidJson, limits);
  push_dlp_incident(*sources.incidents, std::move(*incident));
  co_return co_await reply_json(connection, request, "200 OK", R"({"ok":true})", limits);
}

asio::awaitable<Result<void>> answer_dlp_request(DlpConnection& connection, const DlpEndpointRequest& request,
                                                const DlpEndpointLimits& limits, const DlpEndpointSources& sources) {
  const std::string_view empty;
  if (request.method == "OPTIONS") {
    co_return co_await write_dlp_endpoint_response(connection.socket, "204 No Content", "text/plain", empty,
                                                   request.origin, limits.write_deadline);
  }
  DlpPolicyConfig policy = snapshot_dlp_policy(*sources.policy);
  switch (route_dlp_request(request, policy)) {
    case DlpRoute::options:
    case DlpRoute::not_found:
      co_return co_await write_dlp_endpoint_response(connection.socket, "404 Not Found", "text/plain", empty,
                                                     request.origin, limits.write_deadline);
    case DlpRoute::disabled_rules:
      co_return co_await reply_json(connection, request, "200 OK", kDlpDisabledRulesDocument, limits);
    case DlpRoute::unauthorized:
      co_return co_await reply_json(connection, request, "403 Forbidden", R"({"error":"unauthorized"})", limits);
    case DlpRoute::rules: {
      const std::string document = build_dlp_rules_document(policy);
      co_return co_await reply_json(connection, request, "200 OK", document, limits);
    }
    case DlpRoute::scan_file:
      co_return co_await serve_dlp_scan_file(connection, request, std::move(policy), limits, sources);
    case DlpRoute::incident:
      co_return co_await serve_dlp_incident(connection, request, limits, sources);
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> write_dlp_endpoint_response(tcp::socket& connection, std::string_view status,
                                                          std::string_view content_type, std::string_view body,
                                                          std::optional<std::string> origin,
                                                          Clock::duration limit) {
  const std::string head = build_dlp_response_head(status, content_type, body.size(), origin);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
  asio::steady_timer timer(connection.get_executor());
  timer.expires_after(limit);
  auto outcome = co_await (asio::async_write(connection, buffers, kEndpointNoThrow) ||
                           timer.async_wait(kEndpointNoThrow));
  if (outcome.index() == 1) co_return fail("the reply was not taken in time");
  auto [error, written] = std::get<0>(outcome);
  (void)written;
  if (error) co_return fail("writing the reply failed: " + error.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> handle_dlp_endpoint_request(tcp::socket& socket, DlpEndpointLimits limits,
                                                          const DlpEndpointSources& sources) {
  DlpConnection connection{.socket = socket,
                           .timer = asio::steady_timer(socket.get_executor()),
                           .deadline = Clock::now() + limits.request_deadline,
                           .head = std::vector<char>(kDlpHeadBufferBytes, '\0')};
  if (!co_await read_dlp_head(connection, limits)) co_return Result<void>{};
  const DlpEndpointRequest request =
      parse_dlp_endpoint_head(std::string_view(connection.head.data(), connection.head_length));
  co_return co_await answer_dlp_request(connection, request, limits, sources);
}

asio::awaitable<void> run_dlp_connection_task(tcp::socket connection, DlpEndpointPermit permit,
                                              DlpEndpointLimits limits, DlpEndpointSources sources) {
  // A request that failed has no one else to tell: the connection just ends.
  (void)co_await handle_dlp_endpoint_request(connection, limits, sources);
  error_code ignored;
  connection.shutdown(tcp::socket::shutdown_both, ignored);
  connection.close(ignored);
  // The permit goes back with this frame, whatever ended the request.
  (void)permit;
}

asio::awaitable<void> run_dlp_endpoint_accept_loop(tcp::acceptor listener,
                                                   std::shared_ptr<PermitPool> permits,
                                                   DlpEndpointLimits limits, DlpEndpointSources sources,
                                                   std::shared_ptr<TaskGroup> tasks) {
  // A refused or aborted connection, or a passing shortage of descriptors, must not
  // close the browser's guard until the agent restarts. Each connection is a member of
  // the group, so that its owner's stop ends it too.
  auto serve = [limits, sources, tasks](tcp::socket connection, Permit permit) {
    return tasks->run(run_dlp_connection_task(std::move(connection), std::move(permit), limits, sources));
  };
  const error_code ended =
      co_await run_accept_loop(listener, std::move(permits), AcceptErrorRule::retry_transient, std::move(serve));
  if (ended != asio::error::operation_aborted) {
    log_error("dlp", "the DLP endpoint stopped accepting connections: " + ended.message());
  }
  error_code ignored;
  listener.close(ignored);
}

Result<std::uint16_t> open_dlp_browser_endpoint(const asio::any_io_executor& executor,
                                                const DlpEndpointLimits& limits, DlpEndpointSources sources,
                                                const std::shared_ptr<TaskGroup>& tasks) {
  tcp::acceptor listener(executor);
  error_code error;
  const tcp::endpoint address(asio::ip::address_v4::loopback(), limits.port);
  listener.open(address.protocol(), error);
  if (!error) listener.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) listener.bind(address, error);
  if (!error) listener.listen(kDlpEndpointBacklog, error);
  if (!error) listener.non_blocking(true, error);
  if (error) return fail("the DLP endpoint could not listen: " + error.message());
  const std::uint16_t port = listener.local_endpoint(error).port();
  if (error) return fail("the DLP endpoint could not listen: " + error.message());
  auto loop = run_dlp_endpoint_accept_loop(std::move(listener), PermitPool::create(kDlpEndpointPermits),
                                           limits, std::move(sources), tasks);
  if (!tasks->spawn(executor, std::move(loop))) return fail("the DLP endpoint is stopping");
  return port;
}

}  // namespace tarvexo::dlp
