#pragma once
// The unified log step of the collection pass: authentication, privilege and
// account lines of the last minutes, the lines after the remembered one classified
// into events, and every new line handed to the policy's Sigma rules.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/security_event.hpp"
#include "siem/collector_command.hpp"
#include "siem/siem_settings.hpp"
#include "siem/sigma/sigma_rules.hpp"

namespace tarvexo::siem {

inline constexpr std::uint64_t kUnifiedLogTimeoutSecs = 6;
inline constexpr std::string_view kUnifiedLogPredicate =
    "process == \"sshd\" OR process == \"sudo\" OR process == \"screensharingd\" OR process == \"loginwindow\" OR "
    "process == \"authorizationhost\" OR process == \"SecurityAgent\" OR process == \"opendirectoryd\" OR "
    "process == \"launchd\" OR process == \"tccd\" OR process == \"su\" OR process == \"dscl\"";
inline constexpr std::size_t kMaxMatchesPerLine = sigma::kMaxSigmaMatchesPerEvent;
inline constexpr std::size_t kMaxSourceIpScalars = 64;
inline constexpr std::size_t kMaxLogCommandLineScalars = 300;
// How long one pass may spend matching log lines against the Sigma rules; the
// session waits for the pass before it checks in.
inline constexpr std::chrono::milliseconds kSigmaPassTimeLimit{3000};
// Lines that may wait for the next pass when the time runs out, and their bytes.
inline constexpr std::size_t kMaxSigmaPendingLines = 20'000;
inline constexpr std::size_t kMaxSigmaPendingBytes = 2 * kMaxCollectorOutputBytes;

using SigmaClock = std::function<std::chrono::steady_clock::time_point()>;

// The arguments of the `log` query.
std::vector<std::string> unified_log_arguments();

// The trimmed, non-empty lines of the query's output. Output cut at the read limit
// loses its partial last line, which would otherwise be a cursor no later output
// could equal.
std::vector<std::string> unified_log_lines(std::string_view output);

// The lines after the last one equal to `cursor`; all of them without a cursor or
// when none equals it.
std::vector<std::string> new_unified_log_lines(const std::vector<std::string>& lines,
                                               const std::optional<std::string>& cursor);

// The event of one line, by the first rule it matches; nothing for other lines.
std::optional<detection::SecurityEvent> classify_unified_log_line(std::string_view line);

// The events of the first (at most three) matching rules, in rule order.
std::vector<detection::SecurityEvent> match_sigma_on_log_line(sigma::SigmaMatcher& matcher,
                                                   const sigma::SigmaFieldMap& fields);

struct SigmaLineMatches {
  std::vector<detection::SecurityEvent> events;
  // The lines the time limit left, in order, as many as may wait for the next pass.
  std::vector<std::string> pending;
};

// Matches the lines in order, each as `match_sigma_on_log_line` does, until
// kSigmaPassTimeLimit has passed on `clock` since the call. The lines not reached
// wait for the next pass (a warning says how many), up to kMaxSigmaPendingLines and
// kMaxSigmaPendingBytes; only those beyond are left unmatched, and the warning says
// how many.
SigmaLineMatches match_sigma_on_log_lines(const sigma::SigmaRuleList& rules, std::vector<std::string> lines,
                                          const SigmaClock& clock);

struct UnifiedLogStep {
  // The folded classified events, then the Sigma matches.
  std::vector<detection::SecurityEvent> events;
  std::optional<std::string> journal_cursor;
  // Lines the Sigma rules are still to see.
  std::vector<std::string> sigma_pending;
};

// Runs the query and turns its new lines into events, matching them, after the lines
// an earlier pass left pending, against the settings' Sigma rules. `journal_cursor`
// is the remembered line; the result holds the one to remember next.
UnifiedLogStep collect_unified_log_events(const SiemSettings& settings,
                                          const std::optional<std::string>& journal_cursor,
                                          std::vector<std::string> sigma_pending = {},
                                          const SigmaClock& clock = &std::chrono::steady_clock::now);

}  // namespace tarvexo::siem
