#pragma once
// The clipboard and removable-media guard loop of the DLP policy: once a second the
// clipboard guard, every 12th second the USB content guard, each pass on the blocking
// pool with the policy in force at that tick. The DLP service runs it and owns it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/action_result.hpp"
#include "dlp/dlp_incident.hpp"
#include "dlp/dlp_policy.hpp"
#include "dlp/dlp_policy_store.hpp"
#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "foundation/task_group.hpp"
#include "platform/removable_media.hpp"

namespace tarvexo::dlp {

inline constexpr std::chrono::seconds kDlpGuardTick{1};
inline constexpr std::uint64_t kUsbPassEveryTicks = 12;
inline constexpr std::size_t kMaxUsbFilesPerVolume = 400;
inline constexpr std::uint64_t kMaxUsbFileBytes = 5242880;
inline constexpr std::size_t kUsbSeenFilesCapacity = 512;
inline constexpr std::size_t kMaxClipboardTextBytes = 262144;
inline constexpr std::string_view kClipboardIncidentTarget = "sistem-panosu";
inline constexpr std::string_view kUsbNoticeTitle = "Tarvexo DLP: Hassas USB Aktarımı Engellendi";
inline constexpr std::string_view kUsbNoticeBody =
    "Harici USB belleğe kopyalanan dosya ({}) hassas veri içerdiği için kaldırıldı.";

// The loop's timing; tests shorten it.
struct DlpGuardLimits {
  std::chrono::steady_clock::duration tick = kDlpGuardTick;
  std::uint64_t usb_pass_every_ticks = kUsbPassEveryTicks;
};

struct DlpGuardTickInput {
  DlpPolicyConfig policy;
  bool usb_due = false;
  bool clipboard_due = false;
};

struct UsbSeenFile {
  std::filesystem::path path;
  // Whole seconds since the epoch; 0 before it.
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
};

// Files already examined, oldest first; a file is read again only when its
// modification second or size changed, or it fell out of the list.
struct UsbSeenFiles {
  std::mutex mutex;
  std::deque<UsbSeenFile> entries;
};

// The digest of the last clipboard text decided on.
struct ClipboardGuardState {
  std::mutex mutex;
  std::optional<Sha256> digest;
};

// Lock order: each mutex is a leaf, held only for its look-up or update.
struct DlpGuardState {
  UsbSeenFiles usb_seen;
  ClipboardGuardState clipboard;
  // Set while a USB notice is on screen: at most one at a time. Shared with the job
  // that shows it, which may outlast the loop by the user's ten minutes.
  std::shared_ptr<std::atomic<bool>> usb_notice_open = std::make_shared<std::atomic<bool>>(false);
};

// What the guards need of the machine, replaceable by tests.
struct DlpGuardPorts {
  std::function<std::vector<platform::MountedVolume>()> list_volumes;
  platform::Pasteboard pasteboard;
  // Moves the file into the quarantine store.
  std::function<ActionResult(const std::filesystem::path&)> quarantine;
  // Shows a notice to the console user; may wait for the acknowledgement. None: the
  // guard shows no notice.
  std::function<void(const json::Value&)> show_notice;
  // Starts a job away from the guard pass, which does not wait for it; false when it
  // could not be started.
  std::function<bool(std::function<void()>)> run_detached;
};

// The machine's volumes and pasteboard, the quarantine store, and notices shown by
// `show_notice`, each started as a member of `tasks` on the executor (on the
// runtime's blocking pool).
DlpGuardPorts default_dlp_guard_ports(boost::asio::any_io_executor executor, std::shared_ptr<TaskGroup> tasks,
                                      std::function<void(const json::Value&)> show_notice);

// Ticks until cancelled, reading the policy in force at each tick; each due pass runs
// on the blocking pool and is waited for to its end, also when the loop is cancelled
// meanwhile, so that no pass outlives the loop.
boost::asio::awaitable<void> run_dlp_guard_loop(DlpGuardLimits limits, std::shared_ptr<DlpGuardState> state,
                                                DlpGuardPorts ports, std::shared_ptr<const DlpPolicyStore> policy,
                                                std::shared_ptr<DlpIncidentQueue> incidents);

// One pass: the USB guard when due, then the clipboard guard when due; incidents go
// to `incidents`.
void run_dlp_guard_tick(const DlpGuardTickInput& input, DlpGuardState& state, const DlpGuardPorts& ports,
                        DlpIncidentQueue& incidents);

// The SHA-256 digest of the empty byte string.
Sha256 empty_text_digest();

}  // namespace tarvexo::dlp
