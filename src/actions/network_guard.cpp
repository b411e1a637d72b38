#include "actions/network_guard.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host/agent_log.hpp"
#include "host/directories.hpp"
#include "host/files.hpp"
#include "foundation/owned_thread.hpp"
#include "foundation/unix_time.hpp"

namespace tarvexo::actions {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kArmLinkRefused = "Ağ yedeği yolu sembolik bağ nedeniyle reddedildi.";
constexpr std::string_view kRestoreLinkRefused = "Ağ yedeği dosyası sembolik bağ nedeniyle reddedildi.";
constexpr std::string_view kRestoreNotSupported = "Ağ yedeği geri yükleme bu platformda henüz desteklenmiyor.";
constexpr std::string_view kConfirmed = "Yeni ağ ayarları onaylandı ve kalıcı hale getirildi.";

// The timer looks at the guard's state once per tick.
constexpr std::chrono::seconds kNetGuardTick{1};

std::atomic<std::uint64_t> guard_generation{0};
std::atomic<std::uint64_t> guard_deadline{0};

// The running guard timer's thread. Arming again replaces it: the old one has moved
// past its generation and ends at its next tick; it is joined outside the lock.
// Lock order: a leaf.
struct NetGuardTimer {
  std::mutex mutex;
  OwnedThread thread;
};

NetGuardTimer& net_guard_timer() {
  static NetGuardTimer timer;
  return timer;
}

fs::path backup_path() { return user_config_dir() / kNetBackupFileName; }

// Standard output of `ip <object> show`; empty when it cannot be started.
std::string ip_show(std::string_view object) {
  return run_awaited_command(Command{.program = "ip", .args = {std::string(object), "show"}}).stdout_bytes;
}

void remove_backup(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

ActionResult arm_network_guard() { return arm_network_guard_for(kNetGuardSecs); }

ActionResult arm_network_guard_for(std::uint64_t duration_secs) {
  const fs::path path = backup_path();
  if (path_has_symlink_component(path)) return refused(kArmLinkRefused);
  std::string text(kNetBackupHeader);
  text.append("\n").append(ip_show("addr")).append("\n").append(ip_show("route"));
  // Private (mode 0600), complete or not there at all, and never through a link.
  if (auto written = write_file_atomic(path, text); !written) {
    return refused("Ağ yedeği yazılamadı: " + written.error().message);
  }

  const std::uint64_t generation = guard_generation.fetch_add(1) + 1;
  guard_deadline.exchange(static_cast<std::uint64_t>(unix_time_now_secs()) + duration_secs);
  try {
    OwnedThread started([duration_secs, generation](StopToken stop) {
      run_net_guard_timer(duration_secs, generation, stop);
    });
    OwnedThread replaced;
    {
      auto& timer = net_guard_timer();
      std::lock_guard lock(timer.mutex);
      replaced = std::exchange(timer.thread, std::move(started));
    }
  } catch (const std::system_error& error) {
    guard_deadline.exchange(0);
    return refused(std::string("Ağ yedeği alındı, ancak koruma zamanlayıcısı başlatılamadı: ") + error.what());
  }
  // The backup is kept and the time-out still comes, but nothing here can put the
  // old settings back, so promising a roll-back would be false.
  return refused("Ağ yedeği alındı (" + std::to_string(duration_secs) +
                 " sn onay süresi), ancak otomatik geri alma bu platformda desteklenmiyor: "
                 "bağlantı kesilirse ayarlar geri alınmayacak.");
}

ActionResult confirm_network_guard() {
  guard_generation.fetch_add(1);
  guard_deadline.exchange(0);
  remove_backup(backup_path());
  return ActionResult{true, std::string(kConfirmed)};
}

void run_net_guard_timer(std::uint64_t duration_secs, std::uint64_t generation) {
  run_net_guard_timer(duration_secs, generation, StopToken());
}

void run_net_guard_timer(std::uint64_t duration_secs, std::uint64_t generation, const StopToken& stop) {
  for (std::uint64_t tick = 0; tick < duration_secs; ++tick) {
    if (!stop.sleep_for(kNetGuardTick)) return;
    if (guard_generation.load() != generation || guard_deadline.load() == 0) return;
  }
  if (guard_generation.load() != generation) return;
  if (guard_deadline.exchange(0) == 0) return;
  append_agent_log(agent_log_tag::host, kNetGuardTimedOutLine);
  restore_network_backup();
}

void stop_network_guard_timer() {
  OwnedThread stopped;
  {
    auto& timer = net_guard_timer();
    std::lock_guard lock(timer.mutex);
    stopped = std::move(timer.thread);
  }
}

ActionResult restore_network_backup() {
  const fs::path path = backup_path();
  if (path_has_symlink_component(path)) return refused(kRestoreLinkRefused);
  remove_backup(path);
  return refused(kRestoreNotSupported);
}

}  // namespace tarvexo::actions
