// The DLP service's stop while everything it runs is busy: a host enforcement run,
// a guard pass and an endpoint connection are each held by the test, and the stop
// returns only once all of them have ended.
#include "dlp/dlp_service.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "dlp/dlp_policy_apply.hpp"
#include "dlp/dlp_test_service.hpp"
#include "foundation/runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/loopback_client.hpp"
#include "support/wait.hpp"

namespace tarvexo::dlp {
namespace {

using namespace std::chrono_literals;

// Holds a fake step where the test can see it arrive and let it go.
class Hold {
 public:
  // Called by the fake: the first call waits until released; later ones pass.
  void enter() {
    std::unique_lock lock(mutex_);
    if (std::exchange(used_, true)) return;
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    left_ = true;
  }
  [[nodiscard]] bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool left() {
    std::lock_guard lock(mutex_);
    return left_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool used_ = false;
  bool entered_ = false;
  bool released_ = false;
  bool left_ = false;
};

// Whether the peer closed the connection within the limit, having sent nothing.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

TEST(DlpService, StopEndsTheEndpointTheGuardLoopAndTheWorkerWhileEachIsBusy) {
  test::TempDir config;
  Runtime runtime;
  ASSERT_TRUE(runtime.start());

  Hold enforcement;
  Hold guard_pass;
  DlpServiceSettings settings;
  settings.endpoint = {.port = 0, .request_deadline = 60s, .write_deadline = 60s};
  settings.guard = {.tick = 1ms, .usb_pass_every_ticks = 1000};
  settings.enforce = [&](const HostEnforcementRun&, const HostLayout&, DlpHostFiles&) { enforcement.enter(); };
  DlpGuardPorts ports;
  ports.list_volumes = [] { return std::vector<platform::MountedVolume>{}; };
  ports.pasteboard.read_text = [&]() -> std::optional<std::string> {
    guard_pass.enter();
    return std::nullopt;
  };
  ports.pasteboard.replace_text = [](std::string_view) { return false; };
  ports.quarantine = [](const std::filesystem::path&) { return ActionResult{false, ""}; };
  ports.show_notice = [](const json::Value&) {};
  ports.run_detached = [](std::function<void()>) { return false; };
  settings.guard_ports = std::move(ports);
  auto dlp = test::make_test_dlp_service(runtime.executor(), config.path(), config.path(), std::move(settings));

  DlpPolicyConfig policy;
  policy.enabled = true;
  policy.clipboard_guard = true;
  policy.blocked_cloud_domains = {"box.example"};
  apply_dlp_policy(*dlp, policy);  // queues the host run and starts the guard loop
  // The endpoint as the service opens it, on a port the test learns.
  auto port = open_dlp_browser_endpoint(runtime.executor(), dlp->settings.endpoint,
                                        {.policy = dlp->policy, .incidents = dlp->incidents}, dlp->tasks);
  ASSERT_TRUE(port);
  const int client = test::connect_loopback(*port);
  ASSERT_GE(client, 0);
  ASSERT_EQ(::send(client, "GET /dlp/rules HTTP/1.1\r\n", 25, MSG_NOSIGNAL), 25);

  ASSERT_TRUE(enforcement.wait_entered());
  ASSERT_TRUE(guard_pass.wait_entered());
  // Accept loop, guard loop and the connection waiting for the rest of its head.
  ASSERT_TRUE(test::eventually([&] { return dlp->tasks->running() == 3; }, 5000ms, 1ms));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(runtime.run_until_complete(stop_dlp_service(*dlp), 30s));
    stopped = true;
  });
  // The endpoint ends at once: its connection is closed unanswered, long before its
  // deadline, while the guard pass and the host run are still held.
  EXPECT_TRUE(closed_by_peer(client, 5000ms));
  ::close(client);
  EXPECT_TRUE(test::eventually([&] { return dlp->tasks->running() == 1; }, 5000ms, 1ms));
  EXPECT_FALSE(stopped);

  // The guard loop waits for its pass to end, the stop for the worker's run.
  EXPECT_EQ(dlp->tasks->running(), 1u) << "the guard loop ended before its pass";
  guard_pass.release();
  EXPECT_TRUE(test::eventually([&] { return dlp->tasks->running() == 0; }, 5000ms, 1ms));
  EXPECT_FALSE(stopped);
  enforcement.release();
  stopper.join();

  EXPECT_TRUE(stopped);
  EXPECT_TRUE(guard_pass.left());
  EXPECT_TRUE(enforcement.left());
  EXPECT_FALSE(dlp->enforcement.thread.joinable());
  EXPECT_EQ(test::connect_loopback(*port), -1) << "the listener is closed";

  // A stopped service starts nothing again.
  DlpPolicyConfig browser = policy;
  browser.browser_dlp_enabled = true;
  apply_dlp_policy(*dlp, browser);
  EXPECT_EQ(dlp->tasks->running(), 0u);
  EXPECT_FALSE(dlp->enforcement.thread.joinable());
}

}  // namespace
}  // namespace tarvexo::dlp
