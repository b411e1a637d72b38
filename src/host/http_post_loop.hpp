#pragma once
// The post loop: text bodies posted many times a second by senders that want only
// the answer's status, on connections the loop speaks HTTP/1.1 on itself.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "host/http_client.hpp"
#include "host/http_transfer_loop.hpp"

namespace tarvexo {

// Requests driven by the event loop on connections the loop keeps. libcurl opens each
// connection under the client's rules (its trust, a proxy's tunnel, the time-outs)
// and leaves it to the loop, which writes each request from one buffer and reads the
// answer's head itself: no set-up, allocation or connection check per request, for
// senders that post thousands of times a second.
//
// The loop speaks a request itself when the caller drops the answer's body and the
// body is a text (`discard_body`, a POST with no body source, no stall time-out, no
// header of its own naming the host or the framing) to an address without user
// information, and no proxy variable is set for a plain http:// address. Anything else, and an answer that redirects, goes to a transfer loop of the
// same client, which keeps every rule of `send`. So the outcomes are those of the
// transfer loop: answers carry the status and the headers; the failures are the same.
//
// One request at a time runs on a connection. A request that meets a kept connection
// closed before any of its answer came is sent once more on a new one, as libcurl
// does. While requests run, answers are looked for once every `pause`, all that came
// in at once. Everything is done on `executor`, a strand; the loop is destroyed there
// too, and requests still running then end with kHttpTransferLoopStopped.
// Connections a post loop keeps open; a request beyond them waits for one to be free.
// Each costs the peer a connection and the loop three descriptors (libcurl's multi
// handle keeps a pair of its own), and at the collector's rates a connection serves
// a post every half millisecond or so: a few serve thousands of posts a second, and
// opening many at once made the first second the slowest.
inline constexpr std::size_t kMaxPostLoopConnections = 16;

class HttpPostLoop {
 public:
  HttpPostLoop(SharedHttpClient client, boost::asio::any_io_executor executor, std::chrono::microseconds pause);
  ~HttpPostLoop();
  HttpPostLoop(const HttpPostLoop&) = delete;
  HttpPostLoop& operator=(const HttpPostLoop&) = delete;

  // Starts the request; `done` is posted to the executor with its outcome, exactly
  // once, never from within this call.
  void start(HttpRequest request, HttpTransferDone done);
  // Requests started whose answer has not been posted yet.
  std::size_t in_flight() const;
  // Takes the answers that have come in now rather than at the next look.
  void take_answers();
  // A cleared text with the room of an earlier request's body.
  std::string spare_body();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvexo
