#pragma once
// The wake-up of the self-update task: one process-wide permit. A request made while
// the task is waiting ends that wait at once; one made while the task is busy is
// kept for its next wait; several requests before that wait count as one.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tarvexo::delivery::update {

// Asks the self-update task to check for an update at once. Returns immediately;
// callable from any thread.
void request_update_check();

// Takes the stored permit: true when a check was asked for since the last call.
bool take_update_check_request();

enum class UpdateWait { elapsed, woken, stopped };

// Waits until `limit` has passed or a request arrives, whichever comes first; a
// stored permit ends it at once (and is taken). Only one task waits at a time.
// A cancel of the calling coroutine ends it with `stopped`.
boost::asio::awaitable<UpdateWait> wait_for_update_check(std::chrono::milliseconds limit);

// Waits `duration` without listening to requests: `elapsed`, or `stopped` when the
// calling coroutine is cancelled.
boost::asio::awaitable<UpdateWait> pause_update_task(std::chrono::milliseconds duration);

}  // namespace tarvexo::delivery::update
