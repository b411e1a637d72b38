#pragma once
// The file-integrity step of a detection cycle: the change evaluation, the actor of
// each change named from the pass's other events, and the changed files scanned with
// the policy's YARA rules (a matching file may be quarantined).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/action_result.hpp"
#include "detection/fim/fim_changes.hpp"
#include "detection/fim/fim_settings.hpp"
#include "detection/yara/rules.hpp"
#include "foundation/agent_mode.hpp"
#include "detection/security_event.hpp"

namespace tarvexo::detection::fim {

inline constexpr std::string_view kRuleYaraMatch = "yara_match";
inline constexpr std::string_view kYaraEventChannel = "YARA-FIM";
// Files outside 1 byte to 8 MiB are not scanned.
inline constexpr std::uint64_t kMaxYaraScanBytes = 8388608;
inline constexpr std::size_t kMaxYaraCommandLineChars = 300;
inline constexpr std::string_view kQuarantinedSuffix = " [otomatik karantinaya alındı]";
inline constexpr std::string_view kQuarantineFailedSuffix = " [karantina başarısız]";
// The scan runs inside the detection job that the next check-in waits for: once a
// pass has spent this long, the changed files it has not reached are left unscanned
// (one Warn says how many). A file already started ends within its own buffer budget.
inline constexpr std::chrono::seconds kFimYaraPassTimeLimit{10};

// The watched path a file-integrity summary names: the text after its first ": ",
// without the actor part and without a trailing detail in parentheses. Nothing for a
// registry key or a summary without a path.
std::optional<std::string> fim_event_path(std::string_view summary);

// Names the actor of each file-integrity event from the pass's other events (the
// last one naming the path wins): fills in a missing user, process and pid, and
// appends " [who: …]" to the summary.
void attribute_fim_events(std::vector<detection::SecurityEvent>& fim_events,
                          const std::vector<detection::SecurityEvent>& events_so_far);

// What the scan reaches beyond the file system; tests replace them.
struct FimYaraScanServices {
  // One policy item to its rule set; called once per item and pass.
  std::function<yara::YaraRuleSet(std::string_view item)> compile_yara_rules;
  std::function<std::filesystem::path()> quarantine_dir_path;
  std::function<ActionResult(const std::filesystem::path& store, std::string_view path)>
      quarantine_file_to_store;
  // Measures the pass against kFimYaraPassTimeLimit.
  std::function<std::chrono::steady_clock::time_point()> now;
};

FimYaraScanServices real_fim_yara_scan_services();

// Nothing for an empty snapshot (the baseline stays); otherwise the events of
// `evaluate_fim_changes` (which renews the baseline) with their actors, followed by
// one `yara_match` event per changed file that one of the settings' YARA items
// matches.
std::vector<detection::SecurityEvent> scan_fim_changes_with_yara(
    FimBaseline& baseline, const FimSnapshot& snapshot,
    const std::vector<detection::SecurityEvent>& events_so_far, const FimSettings& settings,
    AgentMode mode, bool suppress_created);
// The same through the given services.
std::vector<detection::SecurityEvent> run_fim_yara_scan(
    FimBaseline& baseline, const FimSnapshot& snapshot,
    const std::vector<detection::SecurityEvent>& events_so_far, const FimSettings& settings,
    AgentMode mode, bool suppress_created, const FimYaraScanServices& services);

}  // namespace tarvexo::detection::fim
