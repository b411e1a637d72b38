#pragma once
// The clipboard and removable-media guard loop of the DLP policy: once a second the
// clipboard guard, every 12th second the USB content guard, each pass on the blocking
// pool with the policy in force at that tick.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "host/action_result.hpp"
#include "dlp/dlp_policy.hpp"
#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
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
  // Set while a USB notice is on screen: at most one at a time.
  std::atomic<bool> usb_notice_open{false};
};

// What the guards need of the machine, replaceable by tests.
struct DlpGuardPorts {
  std::function<std::vector<platform::MountedVolume>()> list_volumes;
  platform::Pasteboard pasteboard;
  // Moves the file into the quarantine store.
  std::function<ActionResult(const std::filesystem::path&)> quarantine;
  // Shows a notice to the console user; may wait for the acknowledgement.
  std::function<void(const json::Value&)> show_notice;
  // Starts a job away from the guard pass, which does not wait for it; false when it
  // could not be started.
  std::function<bool(std::function<void()>)> run_detached;
};

// The machine's volumes and pasteboard, the quarantine store, the notice of the
// console user and the runtime's blocking pool.
DlpGuardPorts default_dlp_guard_ports();

// The process-wide guard state.
DlpGuardState& dlp_guard_state();

// Starts the guard loop on the asynchronous runtime, once per process; a later call
// returns at once. Call it from a thread of the runtime. The loop reads the policy in
// force each time it acts.
void start_dlp_guard_loop();

// Ticks forever; each due pass runs on the blocking pool and is waited for.
boost::asio::awaitable<void> run_dlp_guard_loop(DlpGuardLimits limits, DlpGuardState& state, DlpGuardPorts ports);

// One pass: the USB guard when due, then the clipboard guard when due.
void run_dlp_guard_tick(const DlpGuardTickInput& input, DlpGuardState& state, const DlpGuardPorts& ports);

// The SHA-256 digest of the empty byte string.
Sha256 empty_text_digest();

}  // namespace tarvexo::dlp
