#pragma once
// One read of a syslog TCP or TLS connection that waits at most a limit.
//
// The read and its timer run side by side and both are awaited to their end: when
// they complete together the bytes the read delivered are still used, whichever of
// the two finished first. Only a read that ended without bytes counts as timed out.

#include <chrono>
#include <cstddef>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvexo::collectors::syslog {

enum class ReadEnd { data, timed_out, ended, failed };

struct ReadOutcome {
  ReadEnd end = ReadEnd::failed;
  std::size_t bytes = 0;
};

// `timer` is the connection's own; any timer with expires_after and async_wait.
template <class Stream, class Timer>
boost::asio::awaitable<ReadOutcome> read_some_within(Stream& stream, Timer& timer,
                                                     boost::asio::mutable_buffer buffer,
                                                     std::chrono::steady_clock::duration limit) {
  namespace asio = boost::asio;
  timer.expires_after(limit);
  auto [order, read_error, bytes, timer_error] =
      co_await asio::experimental::make_parallel_group(
          [&](auto token) { return stream.async_read_some(buffer, token); },
          [&](auto token) { return timer.async_wait(token); })
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  // The loser was cancelled, but a read cancelled after it completed keeps its bytes.
  if (bytes > 0) co_return ReadOutcome{ReadEnd::data, bytes};
  if (order[0] == 1) co_return ReadOutcome{ReadEnd::timed_out, 0};
  if (read_error == asio::error::eof) co_return ReadOutcome{ReadEnd::ended, 0};
  if (read_error) co_return ReadOutcome{ReadEnd::failed, 0};
  co_return ReadOutcome{ReadEnd::data, 0};
}

}  // namespace tarvexo::collectors::syslog
