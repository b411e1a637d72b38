#include "delivery/peercache/peer_cache_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "delivery/peercache/package_store.hpp"
#include "foundation/accept_loop.hpp"
#include "foundation/encoding.hpp"
#include "foundation/http_head.hpp"
#include "host/files.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "platform/file_send.hpp"

namespace tarvexo::delivery::peercache {
namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPackagePrefix = "/pkg/";
// How long stopping waits for the loop to let go of its listener.
constexpr std::chrono::seconds kStopWait{5};

struct StatusLine {
  PeerCacheAnswer answer;
  std::string_view status;
};

constexpr StatusLine kErrorStatuses[] = {
    {PeerCacheAnswer::forbidden, "403 Forbidden"},
    {PeerCacheAnswer::not_found, "404 Not Found"},
    {PeerCacheAnswer::method_not_allowed, "405 Method Not Allowed"},
    {PeerCacheAnswer::head_too_large, "431 Request Header Fields Too Large"},
};

std::string_view next_word(std::string_view& text) {
  text = trim(text);
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t length = 0;
    if (is_white_space_scalar(decode_scalar(text.substr(end), length))) break;
    end += std::max<std::size_t>(length, 1);
  }
  std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// Every line after the request line counts, also one after a blank line.
std::optional<std::string_view> find_token(const std::vector<std::string_view>& lines) {
  return find_http_header(std::span(lines).subspan(1), kCacheTokenHeader);
}

bool token_matches(const std::optional<std::string_view>& presented, std::string_view server_token) {
  return presented && http_tokens_equal(*presented, server_token);
}

// The fields every answer carries after its type and length.
std::string reply_head(std::string_view status, std::string_view content_type, std::uint64_t body_bytes) {
  const std::string length = std::to_string(body_bytes);
  const HttpField fields[] = {{"Content-Type", content_type},
                              {"Content-Length", length},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Connection", "close"}};
  return write_http_reply_head(status, fields);
}

struct OpenedPackage {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Every failure here is a 404: the package is not servable.
std::optional<OpenedPackage> open_package(const std::filesystem::path& path) {
  if (path_has_symlink_component(path)) return std::nullopt;
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kMaxPackageBytes) {
    return std::nullopt;
  }
  auto fd = open_file_nofollow(path);
  if (!fd) return std::nullopt;
  // The size promised is the opened file's: a file swapped in after the status read
  // is measured again.
  if (::fstat(fd->get(), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) > kMaxPackageBytes) {
    return std::nullopt;
  }
  return OpenedPackage{std::move(*fd), static_cast<std::uint64_t>(status.st_size)};
}

// A write that makes no progress for the stall limit ends the connection.
asio::awaitable<bool> write_within(tcp::socket& stream, asio::steady_timer& timer, asio::const_buffer bytes,
                                   std::chrono::steady_clock::duration limit) {
  timer.expires_after(limit);
  auto result = co_await (asio::async_write(stream, bytes, kNoThrow) || timer.async_wait(kNoThrow));
  if (result.index() == 1) co_return false;
  const auto [error, written] = std::get<0>(result);
  co_return !error && written == bytes.size();
}

}  // namespace

PeerCacheDecision decide_peer_cache_request(std::string_view head, std::string_view server_token) {
  const std::string text = decode_utf8_lossy(head);
  const std::vector<std::string_view> lines = split_http_lines(text);
  std::string_view request_line = lines.front();
  const std::string_view method = next_word(request_line);
  const std::string_view target = next_word(request_line);
  if (method != "GET") return {PeerCacheAnswer::method_not_allowed};
  if (!token_matches(find_token(lines), server_token)) return {PeerCacheAnswer::forbidden};
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/health") return {PeerCacheAnswer::health};
  if (!path.starts_with(kPackagePrefix)) return {PeerCacheAnswer::not_found};
  const std::string_view hash = path.substr(kPackagePrefix.size());
  // The hash must stand exactly as 64 digits: no blanks that a trim would forgive.
  if (hash != trim(hash) || !is_sha256_hex(hash)) return {PeerCacheAnswer::not_found};
  return {PeerCacheAnswer::package, ascii_lowercase(hash)};
}

std::string peer_cache_response_head(std::string_view status, std::string_view content_type,
                                     std::size_t body_bytes) {
  return reply_head(status, content_type, body_bytes);
}

std::string peer_cache_file_response_head(std::uint64_t file_bytes) {
  return reply_head("200 OK", "application/octet-stream", file_bytes);
}

namespace {

enum class HeadRead { complete, too_large, dropped };
enum class BodyEnd { complete, cut };

asio::awaitable<HeadRead> read_request_head(tcp::socket& stream, asio::steady_timer& timer, std::string& head,
                                            std::chrono::steady_clock::duration limit) {
  timer.expires_after(limit);
  std::array<char, kMaxRequestHeadBytes> buffer{};
  std::size_t filled = 0;
  while (true) {
    auto result = co_await (
        stream.async_read_some(asio::buffer(buffer.data() + filled, buffer.size() - filled), kNoThrow) ||
        timer.async_wait(kNoThrow));
    if (result.index() == 1) co_return HeadRead::dropped;
    const auto [error, bytes] = std::get<0>(result);
    if (error || bytes == 0) co_return HeadRead::dropped;
    filled += bytes;
    head.assign(buffer.data(), filled);
    if (find_http_head_end(head)) co_return HeadRead::complete;
    if (filled == buffer.size()) co_return HeadRead::too_large;
  }
}

// The body goes from the file cache to the socket with sendfile, as much as the
// non-blocking socket takes per call; when it takes nothing, the coroutine waits on
// the reactor until it can be written. A file that grows while it is sent is cut at
// the promised length; one that shrinks cannot give it, and the body ends short.
// `progress` counts the calls that sent something.
asio::awaitable<BodyEnd> stream_package_body(tcp::socket& stream, int fd, std::uint64_t size,
                                             std::uint64_t& progress) {
  std::uint64_t offset = 0;
  while (offset < size) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kSendFileChunkBytes));
    const Result<platform::FileSendStep> step = platform::send_file_range(stream.native_handle(), fd, offset, count);
    if (!step || step->state == platform::FileSendState::end_of_file) co_return BodyEnd::cut;
    if (step->state == platform::FileSendState::would_block) {
      const auto [error] = co_await stream.async_wait(tcp::socket::wait_write, kNoThrow);
      if (error) co_return BodyEnd::cut;
      continue;
    }
    offset += step->bytes;
    ++progress;
    // The socket took a whole chunk and may take more: let the other connections
    // and tasks have their turn first.
    if (step->bytes == count && offset < size) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  co_return BodyEnd::complete;
}

// Ends when a look finds nothing sent since the previous look: a reader that takes
// nothing loses its connection after one to two stall limits. Arming a timer per
// send instead would cost more than the send.
asio::awaitable<void> watch_for_stall(asio::steady_timer& timer, const std::uint64_t& progress,
                                      std::chrono::steady_clock::duration limit) {
  std::uint64_t seen = progress;
  while (true) {
    timer.expires_after(limit);
    const auto [error] = co_await timer.async_wait(kNoThrow);
    if (error || progress == seen) co_return;
    seen = progress;
  }
}

// A body that cannot be sent whole ends with a reset rather than an orderly close,
// so that not even a reader that reads to the end of the stream takes the short
// body for the package.
void reset_connection(tcp::socket& stream) {
  error_code ignored;
  stream.set_option(asio::socket_base::linger(true, 0), ignored);
  stream.close(ignored);
}

asio::awaitable<void> send_package(tcp::socket& stream, asio::steady_timer& timer, OpenedPackage package,
                                   std::chrono::steady_clock::duration stall_limit) {
  const std::string head = peer_cache_file_response_head(package.size);
  if (!co_await write_within(stream, timer, asio::buffer(head), stall_limit)) co_return;
  error_code error;
  stream.native_non_blocking(true, error);
  if (error) {
    reset_connection(stream);
    co_return;
  }
  std::uint64_t progress = 0;
  const auto ended = co_await (stream_package_body(stream, package.fd.get(), package.size, progress) ||
                               watch_for_stall(timer, progress, stall_limit));
  if (ended.index() == 1 || std::get<0>(ended) == BodyEnd::cut) reset_connection(stream);
}

asio::awaitable<void> write_peer_cache_response(tcp::socket& stream, asio::steady_timer& timer,
                                                std::string_view status, std::string_view content_type,
                                                std::string_view body, std::chrono::steady_clock::duration stall_limit) {
  const std::string reply = peer_cache_response_head(status, content_type, body.size()) + std::string(body);
  (void)co_await write_within(stream, timer, asio::buffer(reply), stall_limit);
}

asio::awaitable<void> send_answer(tcp::socket& stream, asio::steady_timer& timer, PeerCacheAnswer answer,
                                  std::chrono::steady_clock::duration stall_limit) {
  if (answer == PeerCacheAnswer::health) {
    co_await write_peer_cache_response(stream, timer, "200 OK", "application/json", kHealthBody, stall_limit);
    co_return;
  }
  const auto* line = std::ranges::find(kErrorStatuses, answer, &StatusLine::answer);
  co_await write_peer_cache_response(stream, timer, line->status, "text/plain", {}, stall_limit);
}

}  // namespace

asio::awaitable<void> handle_peer_cache_connection(tcp::socket stream, PeerCacheServerSettings settings,
                                                   Permit permit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string head;
  const HeadRead read = co_await read_request_head(stream, timer, head, settings.head_deadline);
  if (read == HeadRead::dropped) co_return;
  PeerCacheDecision decision =
      read == HeadRead::too_large ? PeerCacheDecision{PeerCacheAnswer::head_too_large}
                                  : decide_peer_cache_request(head, settings.token);
  if (decision.answer == PeerCacheAnswer::package) {
    auto open_job = [path = settings.store_dir / decision.package_name] { return open_package(path); };
    Result<std::optional<OpenedPackage>> opened = co_await run_blocking(std::move(open_job));
    if (opened && *opened) {
      co_await send_package(stream, timer, std::move(**opened), settings.write_stall_limit);
      co_return;
    }
    decision.answer = PeerCacheAnswer::not_found;
  }
  co_await send_answer(stream, timer, decision.answer, settings.write_stall_limit);
  error_code ignored;
  stream.shutdown(tcp::socket::shutdown_both, ignored);
  (void)permit;
}

asio::awaitable<void> run_peer_cache_accept_loop(tcp::acceptor listener, PeerCacheServerSettings settings,
                                                 std::shared_ptr<PermitPool> permits) {
  // Any accept error ends the loop: the policy that owns the server opens a new one.
  auto serve = [settings](tcp::socket stream, Permit permit) {
    return handle_peer_cache_connection(std::move(stream), settings, std::move(permit));
  };
  (void)co_await run_accept_loop(listener, std::move(permits), AcceptErrorRule::stop, std::move(serve));
  error_code ignored;
  listener.close(ignored);
}

struct PeerCacheServerTask::Control {
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  std::atomic<bool> finished{false};
  std::promise<void> released;
  std::future<void> released_future = released.get_future();

  explicit Control(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
};

std::unique_ptr<PeerCacheServerTask> PeerCacheServerTask::start(const asio::any_io_executor& executor,
                                                                tcp::acceptor listener,
                                                                PeerCacheServerSettings settings) {
  auto control = std::make_shared<Control>(executor);
  auto permits = PermitPool::create(kPeerCacheConnectionPermits);
  asio::co_spawn(control->strand,
                 run_peer_cache_accept_loop(std::move(listener), std::move(settings), std::move(permits)),
                 asio::bind_cancellation_slot(control->cancel.slot(), [control](std::exception_ptr) {
                   control->finished.store(true, std::memory_order_release);
                   control->released.set_value();
                 }));
  return std::unique_ptr<PeerCacheServerTask>(new PeerCacheServerTask(std::move(control)));
}

// Dropping a task does not stop it: at process exit the runtime may already be gone.
PeerCacheServerTask::~PeerCacheServerTask() = default;

bool PeerCacheServerTask::finished() const { return control_->finished.load(std::memory_order_acquire); }

void PeerCacheServerTask::stop() {
  if (!control_ || finished()) return;
  asio::dispatch(control_->strand, [control = control_] { control->cancel.emit(asio::cancellation_type::terminal); });
  // The caller is about to bind the port again: wait until the listener is closed.
  (void)control_->released_future.wait_for(kStopWait);
}

}  // namespace tarvexo::delivery::peercache
