#include "detection/fim/fim_yara_scan.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "detection/quarantine_store.hpp"
#include "detection/scanned_file.hpp"
#include "detection/yara/conditions.hpp"
#include "detection/yara/string_matching.hpp"
#include "foundation/encoding.hpp"
#include "foundation/log.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::detection::fim {
namespace {

constexpr std::string_view kRemovalPrefix = "İzlenen öğe kaldırıldı:";
constexpr std::string_view kPermissionPrefix = "Dosya izinleri/";
constexpr std::string_view kWhoMarker = " [who:";
// Details that the change evaluation puts in parentheses after the path.
constexpr auto kDetailMarkers = std::to_array<std::string_view>({"→", "…", " B)"});

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_change_detail(std::string_view tail) {
  return std::ranges::any_of(kDetailMarkers, [&](std::string_view marker) { return contains(tail, marker); }) ||
         tail.starts_with("mod ");
}

bool has_actor_fields(const detection::SecurityEvent& event) {
  return event.username || event.process_name || event.pid;
}

bool names_path(const detection::SecurityEvent& event, const std::string& lower_path) {
  if (event.command_line && contains(ascii_lowercase(*event.command_line), lower_path)) return true;
  return contains(ascii_lowercase(event.summary), lower_path);
}

const detection::SecurityEvent* last_event_naming(const std::vector<detection::SecurityEvent>& events,
                                             const std::string& path) {
  const std::string lower_path = ascii_lowercase(path);
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (has_actor_fields(*it) && names_path(*it, lower_path)) return &*it;
  }
  return nullptr;
}

void take_actor(detection::SecurityEvent& event, const detection::SecurityEvent& actor) {
  if ((!event.username || *event.username == "uid:0") && actor.username) event.username = actor.username;
  if (!event.process_name) event.process_name = actor.process_name;
  if (!event.pid) event.pid = actor.pid;

  std::vector<std::string> parts;
  if (actor.username) parts.push_back("user=" + *actor.username);
  if (actor.process_name) parts.push_back("proc=" + *actor.process_name);
  if (actor.pid) parts.push_back("pid=" + std::to_string(*actor.pid));
  if (parts.empty() || contains(event.summary, "[who:")) return;
  const std::string summary = event.summary + " [who: " + join_text(parts, " ") + "]";
  event.summary = std::string(truncate_scalars(trim(summary), kMaxFimSummaryChars));
}

struct CompiledItem {
  std::size_t number = 0;  // from 1, in policy order
  yara::YaraRuleSet rules;
};

// Each item is compiled once for the whole pass, not again for every file. The
// rules the policy's texts lose are logged once for the policy.
std::vector<CompiledItem> compile_policy_items(const std::vector<std::string>& items,
                                               const FimYaraScanServices& services) {
  std::vector<CompiledItem> compiled;
  std::vector<yara::DroppedRule> dropped;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (trim(items[i]).empty()) continue;
    compiled.push_back({.number = i + 1, .rules = services.compile_yara_rules(items[i])});
    for (yara::DroppedRule& rule : compiled.back().rules.dropped) {
      rule.item = i + 1;
      dropped.push_back(rule);
    }
  }
  const std::vector<std::string_view> texts(items.begin(), items.end());
  yara::log_dropped_yara_rules(dropped, texts);
  return compiled;
}

std::set<std::string> matching_names(std::span<const std::uint8_t> content,
                                     const std::vector<CompiledItem>& items) {
  std::set<std::string> names;
  // All items share the file's one budget.
  yara::StringSearchBudget budget = yara::buffer_search_budget();
  for (const CompiledItem& item : items) {
    switch (item.rules.kind) {
      case yara::YaraRuleSetKind::compiled:
        for (std::string& name : yara::match_yara_rules(content, item.rules, budget)) {
          names.insert(std::move(name));
        }
        break;
      case yara::YaraRuleSetKind::raw_ioc:
        if (yara::match_raw_ioc_string(content, item.rules.raw_ioc)) {
          names.insert("yara_expr_" + std::to_string(item.number));
        }
        break;
      case yara::YaraRuleSetKind::empty: break;
    }
  }
  return names;
}

// The content of a changed file that may be scanned: no link on the way, a regular
// file of 1 byte to 8 MiB.
std::optional<std::string> read_scannable_file(const std::string& path) {
  if (path_has_symlink_component(path)) return std::nullopt;
  auto content = read_scanned_file(path, kMaxYaraScanBytes);
  if (!content || content->empty()) return std::nullopt;
  return content;
}

bool is_scanned_change(const detection::SecurityEvent& event) {
  return !event.summary.starts_with(kRemovalPrefix) && !event.summary.starts_with(kPermissionPrefix);
}

detection::SecurityEvent yara_match_event(const detection::SecurityEvent& fim_event, const std::string& path,
                                     const std::set<std::string>& names, std::string_view suffix) {
  detection::SecurityEvent event;
  event.rule_code = std::string(kRuleYaraMatch);
  const std::string summary =
      "YARA kural eşleşmesi (" + join_text(names, ", ") + "): " + path + std::string(suffix);
  event.summary = std::string(truncate_scalars(summary, kMaxFimSummaryChars));
  event.channel = std::string(kYaraEventChannel);
  event.username = fim_event.username;
  event.process_name = fim_event.process_name;
  event.pid = fim_event.pid;
  event.command_line = std::string(truncate_scalars(path, kMaxYaraCommandLineChars));
  event.count = 1;
  return event;
}

std::string_view quarantine_suffix(const std::string& path, const FimSettings& settings,
                                   AgentMode mode, const FimYaraScanServices& services) {
  if (!settings.yara_auto_quarantine || mode == AgentMode::siem) return {};
  const bool moved = services.quarantine_file_to_store(services.quarantine_dir_path(), path).ok;
  return moved ? kQuarantinedSuffix : kQuarantineFailedSuffix;
}

std::vector<detection::SecurityEvent> scan_changed_files(const std::vector<detection::SecurityEvent>& fim_events,
                                                    const FimSettings& settings, AgentMode mode,
                                                    const FimYaraScanServices& services) {
  std::vector<detection::SecurityEvent> matches;
  if (settings.yara_rules.empty()) return matches;
  const std::vector<CompiledItem> items = compile_policy_items(settings.yara_rules, services);
  const auto deadline = services.now() + kFimYaraPassTimeLimit;
  std::set<std::string> scanned;
  std::size_t left_unscanned = 0;
  for (const detection::SecurityEvent& event : fim_events) {
    if (!is_scanned_change(event)) continue;
    const auto path = fim_event_path(event.summary);
    if (!path || !scanned.insert(*path).second) continue;
    if (left_unscanned > 0 || services.now() >= deadline) {
      ++left_unscanned;
      continue;
    }
    const auto content = read_scannable_file(*path);
    if (!content) continue;
    const std::set<std::string> names = matching_names(as_bytes(*content), items);
    if (names.empty()) continue;
    const std::string_view suffix = quarantine_suffix(*path, settings, mode, services);
    matches.push_back(yara_match_event(event, *path, names, suffix));
  }
  if (left_unscanned > 0) {
    log_warn(yara::kYaraLogTarget, "FIM YARA pass time limit reached; " + std::to_string(left_unscanned) +
                                       " changed files left unscanned");
  }
  return matches;
}

}  // namespace

std::optional<std::string> fim_event_path(std::string_view summary) {
  const std::size_t colon = summary.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view text = summary.substr(colon + 2);
  if (const std::size_t who = text.find(kWhoMarker); who != std::string_view::npos) {
    text = text.substr(0, who);
  }
  text = trim(text);
  if (const std::size_t open = text.rfind(" ("); open != std::string_view::npos) {
    if (is_change_detail(text.substr(open + 2))) text = trim(text.substr(0, open));
  }
  if (text.empty() || text.starts_with("reg:")) return std::nullopt;
  if (text.starts_with("startup:")) {
    text.remove_prefix(std::string_view("startup:").size());
    if (text.empty()) return std::nullopt;
  }
  return std::string(text);
}

void attribute_fim_events(std::vector<detection::SecurityEvent>& fim_events,
                          const std::vector<detection::SecurityEvent>& events_so_far) {
  if (events_so_far.empty()) return;
  for (detection::SecurityEvent& event : fim_events) {
    const auto path = fim_event_path(event.summary);
    if (!path) continue;
    if (const detection::SecurityEvent* actor = last_event_naming(events_so_far, *path)) {
      take_actor(event, *actor);
    }
  }
}

FimYaraScanServices real_fim_yara_scan_services() {
  return {.compile_yara_rules = &yara::compile_yara_rules,
          .quarantine_dir_path = &detection::quarantine_dir_path,
          .quarantine_file_to_store = &detection::quarantine_file_to_store,
          .now = [] { return std::chrono::steady_clock::now(); }};
}

std::vector<detection::SecurityEvent> scan_fim_changes_with_yara(
    FimBaseline& baseline, const FimSnapshot& snapshot,
    const std::vector<detection::SecurityEvent>& events_so_far, const FimSettings& settings,
    AgentMode mode, bool suppress_created) {
  return run_fim_yara_scan(baseline, snapshot, events_so_far, settings, mode, suppress_created,
                           real_fim_yara_scan_services());
}

std::vector<detection::SecurityEvent> run_fim_yara_scan(
    FimBaseline& baseline, const FimSnapshot& snapshot,
    const std::vector<detection::SecurityEvent>& events_so_far, const FimSettings& settings,
    AgentMode mode, bool suppress_created, const FimYaraScanServices& services) {
  if (snapshot.empty()) return {};
  std::vector<detection::SecurityEvent> events = evaluate_fim_changes(baseline, snapshot, suppress_created);
  attribute_fim_events(events, events_so_far);
  std::vector<detection::SecurityEvent> matches = scan_changed_files(events, settings, mode, services);
  for (detection::SecurityEvent& match : matches) events.push_back(std::move(match));
  return events;
}

}  // namespace tarvexo::detection::fim
