#pragma once
// The transfer loop: requests of one HTTP client driven by the event loop itself.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/result.hpp"
#include "foundation/unique_function.hpp"
#include "host/http_client.hpp"

namespace tarvexo {

// Transfers of one client driven by the event loop itself (libcurl's multi
// interface on the executor's reactor): no thread is handed a request, and requests
// to the same host share kept-alive connections. Every rule of the client applies
// as in `send`; for senders that post many times a second.
//
// Everything is done on `executor`, which must be a strand (or a context run by one
// thread): requests are started, and their answers delivered, there alone. The loop
// is destroyed there too; transfers still running then end with
// kHttpTransferLoopStopped, and an answer that came in before is still delivered.
inline constexpr std::string_view kHttpTransferLoopStopped = "the transfer loop stopped";

using HttpTransferDone = UniqueFunction<void(Result<HttpResponse>)>;

class HttpTransferLoop {
 public:
  HttpTransferLoop(SharedHttpClient client, boost::asio::any_io_executor executor);
  ~HttpTransferLoop();
  HttpTransferLoop(const HttpTransferLoop&) = delete;
  HttpTransferLoop& operator=(const HttpTransferLoop&) = delete;

  // Starts the request; `done` is posted to the executor with its outcome, exactly
  // once, never from within this call. Sinks and body sources are not taken here.
  void start(HttpRequest request, HttpTransferDone done);

  // Requests started whose answer has not been posted yet.
  std::size_t in_flight() const;

  // While requests run, answers are looked for once every `pause`, all that came in
  // at once, rather than as each comes: for senders with many posts out that would
  // otherwise be woken for each answer. Each answer comes later by up to the pause;
  // 0 (the default) takes each at once.
  void set_answer_pause(std::chrono::microseconds pause);
  // Takes the answers that have come in now rather than at the next look: a sender
  // about to start more requests hands those out first, and their connections serve
  // the new ones rather than new connections.
  void take_answers();

  // A cleared text with the room of an earlier request's body, for the next body, so
  // that senders do not allocate one per request.
  std::string spare_body();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// `start`, awaited from a coroutine on the loop's executor.
boost::asio::awaitable<Result<HttpResponse>> async_send(HttpTransferLoop& loop, HttpRequest request);

}  // namespace tarvexo
