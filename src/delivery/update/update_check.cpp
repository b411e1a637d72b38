#include "delivery/update/update_check.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvexo::delivery::update {

namespace asio = boost::asio;

namespace {

// The permit, and the timer of the wait in progress, if any. A request cancels that
// timer on the timer's own executor; the timer is shared so that a cancel posted just
// as the wait ends still finds it alive.
struct UpdateWakeup {
  std::mutex mutex;
  bool permit = false;
  std::shared_ptr<asio::steady_timer> waiting;
};

UpdateWakeup& update_wakeup() {
  static UpdateWakeup wakeup;
  return wakeup;
}

// Takes the timer of a wait out of the process-wide state when the wait ends, also
// when its coroutine is destroyed without being resumed (the runtime stopped during
// the wait): a timer left in the static would outlive its io_context and be
// destroyed after it at exit.
class WaitingTimer {
 public:
  WaitingTimer(UpdateWakeup& wakeup, std::shared_ptr<asio::steady_timer> timer)
      : wakeup_(wakeup), timer_(std::move(timer)) {
    wakeup_.waiting = timer_;  // the caller holds the lock
  }
  ~WaitingTimer() {
    std::lock_guard lock(wakeup_.mutex);
    if (wakeup_.waiting == timer_) wakeup_.waiting.reset();
  }
  WaitingTimer(const WaitingTimer&) = delete;
  WaitingTimer& operator=(const WaitingTimer&) = delete;

 private:
  UpdateWakeup& wakeup_;
  std::shared_ptr<asio::steady_timer> timer_;
};

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

void request_update_check() {
  UpdateWakeup& wakeup = update_wakeup();
  std::lock_guard lock(wakeup.mutex);
  wakeup.permit = true;
  if (wakeup.waiting) {
    asio::post(wakeup.waiting->get_executor(), [timer = wakeup.waiting] { timer->cancel(); });
  }
}

bool take_update_check_request() {
  UpdateWakeup& wakeup = update_wakeup();
  std::lock_guard lock(wakeup.mutex);
  return std::exchange(wakeup.permit, false);
}

asio::awaitable<UpdateWait> wait_for_update_check(std::chrono::milliseconds limit) {
  UpdateWakeup& wakeup = update_wakeup();
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, limit);
  std::optional<WaitingTimer> registered;
  {
    std::lock_guard lock(wakeup.mutex);
    if (std::exchange(wakeup.permit, false)) co_return UpdateWait::woken;
    registered.emplace(wakeup, timer);
  }
  boost::system::error_code ended;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
  registered.reset();
  bool woken = false;
  {
    std::lock_guard lock(wakeup.mutex);
    woken = std::exchange(wakeup.permit, false);
  }
  // A cancel of the coroutine itself also ends the timer early; it must stop the
  // task, not count as a request.
  if (co_await cancelled()) co_return UpdateWait::stopped;
  co_return woken ? UpdateWait::woken : UpdateWait::elapsed;
}

asio::awaitable<UpdateWait> pause_update_task(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ended;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
  if (ended || co_await cancelled()) co_return UpdateWait::stopped;
  co_return UpdateWait::elapsed;
}

}  // namespace tarvexo::delivery::update
