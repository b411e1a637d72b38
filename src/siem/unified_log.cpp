#include "siem/unified_log.hpp"

#include <iterator>
#include <utility>

#include "foundation/log.hpp"
#include "foundation/text.hpp"
#include "siem/auth_failures.hpp"
#include "siem/collector_command.hpp"

namespace tarvexo::siem {
namespace {

constexpr std::string_view kUnifiedLogChannel = "macOSLog";
constexpr std::string_view kFromMarker = " from ";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text up to its first white space (Unicode White_Space).
std::string_view first_word(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t length = 1;
    while (end + length < text.size() && (static_cast<unsigned char>(text[end + length]) & 0xC0) == 0x80) ++length;
    if (trim(text.substr(end, length)).empty()) break;
    end += length;
  }
  return text.substr(0, end);
}

// The first word after the last " from ": sshd writes the user name it was given
// as it came, so only the last marker is the daemon's own.
std::optional<std::string> failed_login_source(std::string_view line) {
  const std::size_t at = line.rfind(kFromMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return detection::event_text(first_word(trim(line.substr(at + kFromMarker.size()))), kMaxSourceIpScalars);
}

enum class ExtraField { none, source_ip, root_user, command_line };

struct LogRule {
  bool (*matches)(std::string_view lower);
  std::string_view (*rule_code)(std::string_view lower);
  std::string_view summary_prefix;
  ExtraField extra;
};

constexpr std::string_view kAuthFailed = "auth_failed";

const LogRule kLogRules[] = {
    {[](std::string_view l) { return contains_any(l, {"failed password", "authentication error"}); },
     [](std::string_view) { return kAuthFailed; }, "macOS başarısız kimlik doğrulama: ", ExtraField::source_ip},
    {[](std::string_view l) {
       return contains_any(l, {"sshd", "screensharing"}) && contains(l, "accepted") && contains(l, "root");
     },
     [](std::string_view) { return std::string_view("rdp_remote_login"); }, "macOS uzak ayrıcalıklı oturum: ",
     ExtraField::root_user},
    {[](std::string_view l) { return contains(l, "sudo:") && contains(l, "incorrect password"); },
     [](std::string_view) { return kAuthFailed; }, "macOS sudo parola hatası: ", ExtraField::none},
    {[](std::string_view l) { return contains(l, "dscl") && contains_any(l, {"-create", "-append"}); },
     [](std::string_view l) { return std::string_view(contains(l, "admin") ? "admin_group_added" : "user_created"); },
     "macOS yerel hesap/grup değişikliği (dscl): ", ExtraField::command_line},
    {[](std::string_view l) { return contains(l, "tccd") && contains_any(l, {"access denied", "ktcc", "modify"}); },
     [](std::string_view) { return std::string_view("suspicious_process"); }, "macOS TCC gizlilik erişimi olayı: ",
     ExtraField::command_line},
};

// The field map of a log line, in the order a map of its three keys followed by the
// added ones gives.
std::vector<detection::SecurityEvent> match_line(sigma::SigmaMatcher& matcher, const std::string& line) {
  const sigma::SigmaEvent::Field fields[] = {{"commandline", line},
                                             {"message", line},
                                             {"product", "macos"},
                                             {"eventid", "0"},
                                             {"channel", kUnifiedLogChannel}};
  const sigma::SigmaEventContext context{0, std::string(kUnifiedLogChannel), std::nullopt};
  return matcher.match(sigma::SigmaEvent(fields), context);
}

// The lines that may wait, oldest first, within both limits.
std::vector<std::string> lines_that_wait(std::vector<std::string>& lines, std::size_t from) {
  std::vector<std::string> pending;
  std::size_t bytes = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (pending.size() == kMaxSigmaPendingLines || bytes + lines[i].size() > kMaxSigmaPendingBytes) break;
    bytes += lines[i].size();
    pending.push_back(std::move(lines[i]));
  }
  return pending;
}

void warn_unmatched(std::size_t pending, std::size_t dropped) {
  std::string message = "sigma matching reached its time limit: " + std::to_string(pending) +
                        " lines wait for the next pass";
  if (dropped > 0) message += ", " + std::to_string(dropped) + " lines left unmatched (no room to wait)";
  log_warn(sigma::kSigmaLogTarget, message);
}

}  // namespace

std::vector<std::string> unified_log_arguments() {
  return {"show", "--style", "syslog", "--last", "3m", "--predicate", std::string(kUnifiedLogPredicate)};
}

std::vector<std::string> unified_log_lines(std::string_view output) {
  if (output.size() >= kMaxCollectorOutputBytes) {
    const std::size_t last_break = output.rfind('\n');
    output = last_break == std::string_view::npos ? std::string_view{} : output.substr(0, last_break + 1);
  }
  std::vector<std::string> lines;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> new_unified_log_lines(const std::vector<std::string>& lines,
                                               const std::optional<std::string>& cursor) {
  if (!cursor) return lines;
  for (std::size_t i = lines.size(); i > 0; --i) {
    if (lines[i - 1] == *cursor) return {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()};
  }
  return lines;
}

std::optional<detection::SecurityEvent> classify_unified_log_line(std::string_view line) {
  const std::string lower = ascii_lowercase(line);
  for (const LogRule& rule : kLogRules) {
    if (!rule.matches(lower)) continue;
    detection::SecurityEvent event;
    event.rule_code = std::string(rule.rule_code(lower));
    event.channel = std::string(kUnifiedLogChannel);
    event.summary = detection::event_summary(std::string(rule.summary_prefix) + std::string(line));
    event.count = 1;
    switch (rule.extra) {
      case ExtraField::none:
        break;
      case ExtraField::source_ip:
        event.source_ip = failed_login_source(line);
        break;
      case ExtraField::root_user:
        event.username = "root";
        break;
      case ExtraField::command_line:
        event.command_line = detection::event_text(line, kMaxLogCommandLineScalars);
        break;
    }
    return event;
  }
  return std::nullopt;
}

std::vector<detection::SecurityEvent> match_sigma_on_log_line(sigma::SigmaMatcher& matcher,
                                                   const sigma::SigmaFieldMap& fields) {
  if (matcher.rules().rules.empty()) return {};
  std::vector<sigma::SigmaEvent::Field> event_fields(fields.begin(), fields.end());
  const sigma::SigmaEvent::Field defaults[] = {{"product", "macos"}, {"eventid", "0"}, {"channel", kUnifiedLogChannel}};
  for (const auto& field : defaults) {
    if (!fields.contains(std::string(field.first))) event_fields.push_back(field);
  }
  const sigma::SigmaEventContext context{0, std::string(kUnifiedLogChannel), std::nullopt};
  return matcher.match(sigma::SigmaEvent(event_fields), context);
}

SigmaLineMatches match_sigma_on_log_lines(const sigma::SigmaRuleList& rules, std::vector<std::string> lines,
                                          const SigmaClock& clock) {
  SigmaLineMatches out;
  if (rules->rules.empty()) return out;
  sigma::SigmaMatcher matcher(rules);
  const auto start = clock();
  std::size_t next = 0;
  for (; next < lines.size(); ++next) {
    if (clock() - start >= kSigmaPassTimeLimit) break;
    std::ranges::move(match_line(matcher, lines[next]), std::back_inserter(out.events));
  }
  if (next == lines.size()) return out;
  out.pending = lines_that_wait(lines, next);
  warn_unmatched(out.pending.size(), lines.size() - next - out.pending.size());
  return out;
}

UnifiedLogStep collect_unified_log_events(const SiemSettings& settings,
                                          const std::optional<std::string>& journal_cursor,
                                          std::vector<std::string> sigma_pending, const SigmaClock& clock) {
  UnifiedLogStep step{{}, journal_cursor, {}};
  std::vector<std::string> fresh;
  if (auto output = run_collector_command("log", unified_log_arguments(), kUnifiedLogTimeoutSecs)) {
    const std::vector<std::string> lines = unified_log_lines(*output);
    if (!lines.empty()) {
      fresh = new_unified_log_lines(lines, journal_cursor);
      step.journal_cursor = lines.back();
    }
  }
  if (fresh.empty() && sigma_pending.empty()) return step;

  std::vector<detection::SecurityEvent> classified;
  for (const auto& line : fresh) {
    if (auto event = classify_unified_log_line(line)) classified.push_back(std::move(*event));
  }
  step.events = aggregate_auth_failures(std::move(classified));
  if (settings.sigma_rules.empty()) return step;
  sigma::SigmaRuleList rules = sigma::compiled_sigma_rules(settings.policy_version, settings.sigma_rules);
  // Lines left by an earlier pass first: they were read first.
  std::vector<std::string> lines = std::move(sigma_pending);
  std::ranges::move(fresh, std::back_inserter(lines));
  SigmaLineMatches sigma = match_sigma_on_log_lines(rules, std::move(lines), clock);
  std::ranges::move(sigma.events, std::back_inserter(step.events));
  step.sigma_pending = std::move(sigma.pending);
  return step;
}

}  // namespace tarvexo::siem
