#pragma once
// The LAN peer cache server: a minimal HTTP/1.1 server over plain TCP that lets other
// agents download verified packages from this agent's store. One GET per connection,
// the routes /health and /pkg/<sha256>, a shared token in X-Tarvexo-Cache-Token, at
// most 8 connections at a time, and "Connection: close" on every answer.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "foundation/permit_pool.hpp"

namespace tarvexo::delivery::peercache {

inline constexpr std::size_t kPeerCacheConnectionPermits = 8;
inline constexpr std::size_t kMaxRequestHeadBytes = 4096;
// A package body goes out with sendfile, at most this much per call, so that one
// fast reader does not keep its worker from everything else for long.
inline constexpr std::size_t kSendFileChunkBytes = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestHeadDeadline{5};
// A reader that takes nothing would hold a permit for ever: a reply that makes no
// progress for this long (checked once per period, so within two) ends the connection.
inline constexpr std::chrono::seconds kReplyWriteStallLimit{60};
inline constexpr std::string_view kCacheTokenHeader = "X-Tarvexo-Cache-Token";
inline constexpr std::string_view kHealthBody = R"({"ok":true})";

enum class PeerCacheAnswer { health, package, forbidden, not_found, method_not_allowed, head_too_large };

struct PeerCacheDecision {
  PeerCacheAnswer answer = PeerCacheAnswer::not_found;
  // The store file name (lower-case hash) of a package answer.
  std::string package_name{};
};

// What a complete request head asks for, checked in order: method, token (compared in
// constant time), path.
PeerCacheDecision decide_peer_cache_request(std::string_view head, std::string_view server_token);

// The head of an answer without a file: status text, content type, body length.
std::string peer_cache_response_head(std::string_view status, std::string_view content_type,
                                     std::size_t body_bytes);
// The head of a package answer of `file_bytes` bytes.
std::string peer_cache_file_response_head(std::uint64_t file_bytes);

struct PeerCacheServerSettings {
  std::filesystem::path store_dir{};
  // As the policy gave it; a peer's header value is trimmed before the comparison.
  std::string token{};
  std::chrono::steady_clock::duration head_deadline = kRequestHeadDeadline;
  std::chrono::steady_clock::duration write_stall_limit = kReplyWriteStallLimit;
};

// Answers one request on the stream and closes it; returns its permit by dropping it.
boost::asio::awaitable<void> handle_peer_cache_connection(boost::asio::ip::tcp::socket stream,
                                                          PeerCacheServerSettings settings,
                                                          Permit permit);

// Accepts until accepting fails or the loop is cancelled; a connection that finds no
// free permit (of kPeerCacheConnectionPermits, shared by the loop and its connections)
// is closed at once. The listener is closed when the loop ends.
boost::asio::awaitable<void> run_peer_cache_accept_loop(boost::asio::ip::tcp::acceptor listener,
                                                        PeerCacheServerSettings settings,
                                                        std::shared_ptr<PermitPool> permits);

// A running accept loop: whether it ended, and a stop that returns once its listener
// has been released (or after a bounded wait). Only `stop` ends the loop; dropping
// the handle leaves it to the runtime.
class PeerCacheServerTask {
 public:
  // Spawns the loop on a strand of `executor`, listening on `listener`.
  static std::unique_ptr<PeerCacheServerTask> start(const boost::asio::any_io_executor& executor,
                                                    boost::asio::ip::tcp::acceptor listener,
                                                    PeerCacheServerSettings settings);
  ~PeerCacheServerTask();
  bool finished() const;
  void stop();

  struct Control;

 private:
  explicit PeerCacheServerTask(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  std::shared_ptr<Control> control_;
};

}  // namespace tarvexo::delivery::peercache
