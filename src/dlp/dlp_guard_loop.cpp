#include "dlp/dlp_guard_loop.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "detection/quarantine_store.hpp"
#include "dlp/dlp_detectors.hpp"
#include "dlp/dlp_document_text.hpp"
#include "dlp/dlp_endpoint_routes.hpp"
#include "dlp/dlp_incident.hpp"
#include "dlp/dlp_policy_store.hpp"
#include "host/files.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "foundation/unix_time.hpp"

namespace tarvexo::dlp {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxGuardTargetChars = 260;
constexpr std::size_t kMaxGuardUserChars = 100;

struct GuardFileStatus {
  bool directory = false;
  bool regular = false;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

std::optional<GuardFileStatus> status_without_following(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return GuardFileStatus{.directory = S_ISDIR(info.st_mode),
                         .regular = S_ISREG(info.st_mode),
                         .size = static_cast<std::uint64_t>(info.st_size),
                         .modified = info.st_mtime < 0 ? 0 : static_cast<std::uint64_t>(info.st_mtime)};
}

DlpIncident guard_incident(std::string_view channel, std::string_view action, const std::vector<DlpFinding>& findings,
                           std::string target) {
  const DlpFinding& first = findings.front();
  return DlpIncident{.channel = std::string(channel),
                     .action = std::string(action),
                     .rule_type = first.rule_type,
                     .severity = first.severity,
                     .target = std::move(target),
                     .matched_count = total_matched_count(findings),
                     .sample_redacted = first.sample_redacted,
                     .user_name = sanitize_text_field(current_user_name(), kMaxGuardUserChars),
                     .occurred_at = static_cast<std::uint64_t>(unix_time_now_secs()),
                     .metadata = std::nullopt};
}

// True when the file was seen with the same modification second and size; else it
// is recorded now, before it is read, so a file that fails is not read again either.
bool already_seen(UsbSeenFiles& seen, const UsbSeenFile& file) {
  {
    std::lock_guard lock(seen.mutex);
    for (const auto& entry : seen.entries) {
      if (entry.path == file.path && entry.modified == file.modified && entry.size == file.size) return true;
    }
  }
  std::lock_guard lock(seen.mutex);
  while (seen.entries.size() >= kUsbSeenFilesCapacity) seen.entries.pop_front();
  seen.entries.push_back(file);
  return false;
}

std::string usb_notice_body(std::string_view rule_type) {
  std::string body(kUsbNoticeBody);
  body.replace(body.find("{}"), 2, rule_type);
  return body;
}

// The notice waits for the user for up to ten minutes: it runs off the pass, and
// while one is on screen the next is not shown.
void show_usb_notice(std::string_view rule_type, DlpGuardState& state, const DlpGuardPorts& ports) {
  if (!ports.show_notice) return;
  const auto open = state.usb_notice_open;
  if (open->exchange(true, std::memory_order_acq_rel)) return;
  json::Value notice{{"title", kUsbNoticeTitle}, {"body", usb_notice_body(rule_type)}, {"severity", "critical"}};
  const bool started = ports.run_detached([notice = std::move(notice), open, show = ports.show_notice] {
    show(notice);
    open->store(false, std::memory_order_release);
  });
  if (!started) open->store(false, std::memory_order_release);
}

// A removal is claimed only once the file is in the store; otherwise it stays where
// it is and is reported as found.
void handle_usb_findings(const fs::path& path, const std::vector<DlpFinding>& findings, DlpGuardState& state,
                         const DlpGuardPorts& ports, DlpIncidentQueue& incidents) {
  const bool moved = ports.quarantine(path).ok;
  std::string target = sanitize_text_field(decode_utf8_lossy(path.native()), kMaxGuardTargetChars);
  push_dlp_incident(incidents, guard_incident("usb", moved ? "quarantined" : "detected", findings, std::move(target)));
  if (moved) show_usb_notice(findings.front().rule_type, state, ports);
}

void examine_usb_file(const fs::path& path, const GuardFileStatus& status, const DlpPolicyConfig& policy,
                      DlpGuardState& state, const DlpGuardPorts& ports, DlpIncidentQueue& incidents) {
  if (already_seen(state.usb_seen, {path, status.modified, status.size})) return;
  auto text = read_scan_file_text(path);
  if (!text) return;
  const auto findings = detect_sensitive_data(*text, policy);
  if (!findings.empty()) handle_usb_findings(path, findings, state, ports, incidents);
}

void guard_usb_volume(const fs::path& mount_point, const DlpPolicyConfig& policy, DlpGuardState& state,
                      const DlpGuardPorts& ports, DlpIncidentQueue& incidents) {
  std::vector<fs::path> pending{mount_point};
  std::size_t examined = 0;
  while (!pending.empty() && examined < kMaxUsbFilesPerVolume) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    if (path_has_symlink_component(dir)) continue;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) continue;
    for (const fs::directory_iterator end; it != end && examined < kMaxUsbFilesPerVolume; it.increment(error)) {
      if (error) break;
      const fs::path path = dir / it->path().filename();
      auto status = status_without_following(path);
      if (!status) continue;
      if (status->directory) {
        pending.push_back(path);
      } else if (status->regular && status->size <= kMaxUsbFileBytes) {
        ++examined;
        examine_usb_file(path, *status, policy, state, ports, incidents);
      }
    }
  }
}

void run_usb_content_guard(const DlpPolicyConfig& policy, DlpGuardState& state, const DlpGuardPorts& ports,
                           DlpIncidentQueue& incidents) {
  for (const auto& volume : ports.list_volumes()) {
    if (volume.removable) guard_usb_volume(volume.mount_point, policy, state, ports, incidents);
  }
}

void remember_clipboard(ClipboardGuardState& clipboard, const Sha256& digest) {
  std::lock_guard lock(clipboard.mutex);
  clipboard.digest = digest;
}

void push_clipboard_incident(DlpIncidentQueue& incidents, std::string_view action,
                             const std::vector<DlpFinding>& findings) {
  push_dlp_incident(incidents, guard_incident("clipboard", action, findings, std::string(kClipboardIncidentTarget)));
}

void run_clipboard_guard(const DlpPolicyConfig& policy, DlpGuardState& state, const DlpGuardPorts& ports,
                         DlpIncidentQueue& incidents) {
  auto text = ports.pasteboard.read_text();
  if (!text || trim(*text).empty() || text->size() > kMaxClipboardTextBytes) return;
  const std::string action = ascii_lowercase(trim(policy.clipboard_action));
  const Sha256 digest = sha256_digest(*text);
  {
    std::lock_guard lock(state.clipboard.mutex);
    if (state.clipboard.digest == digest) return;
  }
  const auto findings = detect_sensitive_data(*text, policy);
  if (findings.empty()) return remember_clipboard(state.clipboard, digest);
  if (action == "mask") {
    const std::string masked = mask_sensitive_text(*text, policy);
    const bool written = masked != *text && ports.pasteboard.replace_text(masked);
    remember_clipboard(state.clipboard, written ? sha256_digest(masked) : digest);
    push_clipboard_incident(incidents, "masked", findings);
  } else if (action == "block") {
    (void)ports.pasteboard.replace_text("");
    remember_clipboard(state.clipboard, empty_text_digest());
    push_clipboard_incident(incidents, "blocked", findings);
  } else if (action == "ai_mask") {
    remember_clipboard(state.clipboard, digest);
  } else {
    remember_clipboard(state.clipboard, digest);
    push_clipboard_incident(incidents, "audited", findings);
  }
}

asio::awaitable<void> run_off_the_pass(std::function<void()> job) {
  // The job reports nothing itself; one the pool cannot run is dropped.
  (void)co_await run_blocking(std::move(job));
}

}  // namespace

Sha256 empty_text_digest() { return sha256_digest(std::string_view()); }

DlpGuardPorts default_dlp_guard_ports(asio::any_io_executor executor, std::shared_ptr<TaskGroup> tasks,
                                      std::function<void(const json::Value&)> show_notice) {
  return {.list_volumes = [] { return platform::list_mounted_volumes(); },
          .pasteboard = platform::general_pasteboard(),
          .quarantine =
              [](const fs::path& path) {
                return detection::quarantine_file_to_store(detection::quarantine_dir_path(), path.native());
              },
          .show_notice = std::move(show_notice),
          // A stop does not wait the user's ten minutes: the job holds its own copies
          // and its member ends when cancelled.
          .run_detached = [executor = std::move(executor), tasks = std::move(tasks)](std::function<void()> job) {
            return tasks->spawn(executor, run_off_the_pass(std::move(job)));
          }};
}

void run_dlp_guard_tick(const DlpGuardTickInput& input, DlpGuardState& state, const DlpGuardPorts& ports,
                        DlpIncidentQueue& incidents) {
  if (input.usb_due) run_usb_content_guard(input.policy, state, ports, incidents);
  if (input.clipboard_due) run_clipboard_guard(input.policy, state, ports, incidents);
}

asio::awaitable<void> run_dlp_guard_loop(DlpGuardLimits limits, std::shared_ptr<DlpGuardState> state,
                                         DlpGuardPorts ports, std::shared_ptr<const DlpPolicyStore> policy,
                                         std::shared_ptr<DlpIncidentQueue> incidents) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  std::uint64_t ticks = 0;
  while (true) {
    timer.expires_at(next);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited == asio::error::operation_aborted) co_return;
    // Ticks missed while a pass ran follow back to back until the loop is on time.
    next += limits.tick;
    ++ticks;
    DlpGuardTickInput input{.policy = snapshot_dlp_policy(*policy)};
    input.usb_due = input.policy.usb_content_guard && ticks % limits.usb_pass_every_ticks == 0;
    input.clipboard_due = input.policy.clipboard_guard;
    if (!input.policy.enabled || !(input.usb_due || input.clipboard_due)) continue;
    auto pass = [input = std::move(input), &state = *state, &ports, &incidents = *incidents] {
      run_dlp_guard_tick(input, state, ports, incidents);
    };
    // The pass uses the loop's ports: the loop ends only after it. A pass the pool
    // did not run is made up by the next tick.
    (void)co_await run_blocking_to_end(std::move(pass));
  }
}

}  // namespace tarvexo::dlp
