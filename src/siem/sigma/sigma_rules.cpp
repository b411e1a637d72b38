#include "siem/sigma/sigma_rules.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <ranges>
#include <utility>

#include "foundation/crypto.hpp"
#include "foundation/encoding.hpp"
#include "foundation/log.hpp"
#include "foundation/text.hpp"
#include "platform/process_heap.hpp"

namespace tarvexo::siem::sigma {
namespace {

// Accepted event ids of a category: for the Windows class (empty product, "windows",
// "generic") and for the Unix class ("linux", "macos"). An empty list is no filter.
struct CategoryRow {
  std::string_view category;
  bool windows_refused;
  std::array<std::uint32_t, 3> windows_ids;
  bool unix_refused;
};

constexpr CategoryRow kCategories[] = {
    {"", false, {}, false},
    {"auth", false, {}, false},
    {"sshd", true, {}, false},
    {"sudo", true, {}, false},
    {"auditd", false, {}, false},
    {"syslog", false, {}, false},
    {"webserver", false, {}, false},
    {"web_access", false, {}, false},
    {"file_event", false, {11}, false},
    {"file_delete", false, {23, 26}, false},
    {"process_creation", false, {1, 4688}, false},
    {"network_connection", false, {3}, false},
    {"image_load", false, {7}, true},
    {"driver_load", false, {6}, true},
    {"file_change", false, {11}, true},
    {"file_rename", false, {11}, true},
    {"registry_add", false, {12}, true},
    {"registry_set", false, {13}, true},
    {"registry_delete", false, {12}, true},
    {"registry_event", false, {12, 13, 14}, true},
    {"pipe_created", false, {17, 18}, true},
    {"process_access", false, {10}, true},
    {"raw_access_thread", false, {9}, true},
    {"process_tampering", false, {25}, true},
    {"create_stream_hash", false, {15}, true},
    {"create_remote_thread", false, {8}, true},
    {"wmi_event", false, {19, 20, 21}, true},
    {"dns_query", false, {22}, true},
    {"ps_script", false, {4104}, true},
    {"ps_module", false, {4103}, true},
};

constexpr std::pair<std::string_view, std::string_view> kServiceChannels[] = {
    {"wmi", "microsoft-windows-wmi-activity/operational"},
    {"sysmon", "microsoft-windows-sysmon/operational"},
    {"windefend", "microsoft-windows-windows defender/operational"},
    {"applocker", "microsoft-windows-applocker/exe and dll"},
    {"taskscheduler", "microsoft-windows-taskscheduler/operational"},
    {"driver-framework", "microsoft-windows-driverframeworks-usermode/operational"},
    {"terminalservices", "microsoft-windows-terminalservices-localsessionmanager/operational"},
    {"system", "system"},
    {"security", "security"},
    {"powershell", "powershell"},
    {"uls", "uls"},
    {"sshd", "sshd"},
    {"sudo", "sudo"},
    {"auth", "auth"},
    {"auditd", "auditd"},
    {"syslog", "syslog"},
};

// Channels an event's channel need only contain; the others must equal it.
constexpr std::string_view kContainedChannels[] = {"uls", "sshd", "sudo", "auth", "auditd", "syslog", "powershell"};

constexpr std::string_view kProducts[] = {"", "windows", "generic", "linux", "macos"};

constexpr std::size_t kMaxTitleScalars = 160;
constexpr std::size_t kMaxDetailScalars = 240;
constexpr std::size_t kMaxSourceIpScalars = 64;
constexpr std::size_t kMaxUsernameScalars = 120;
constexpr std::size_t kMaxProcessScalars = 160;
constexpr std::size_t kMaxCommandLineScalars = 480;
constexpr std::size_t kAnonDigestBytes = 8;

struct SigmaRuleCache {
  std::mutex mutex;
  std::string key;
  SigmaRuleList rules = std::make_shared<const SigmaRuleSet>();
};

// Passes ask for it only from the runtime's own threads, which are joined before the
// process's statics go.
SigmaRuleCache& sigma_rule_cache() {
  static SigmaRuleCache cache;
  return cache;
}

std::string normalised_member(const json::Value& object, std::string_view name, std::string_view fallback) {
  const json::Value* member = object.is_object() ? json::find_member(object, name) : nullptr;
  const std::string text = member != nullptr && member->is_string() ? member->get<std::string>() : std::string(fallback);
  return ascii_lowercase(trim(text));
}

std::string text_member(const json::Value& object, std::string_view name) {
  const json::Value* member = json::find_member(object, name);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

Result<std::string> condition_text(const json::Value& detection) {
  const json::Value* condition = json::find_member(detection, "condition");
  if (condition == nullptr) return fail("condition missing or multiple");
  if (condition->is_string()) return condition->get<std::string>();
  if (!condition->is_array() || condition->size() != 1) return fail("condition missing or multiple");
  if (!(*condition)[0].is_string()) return fail("bad condition");
  return (*condition)[0].get<std::string>();
}

std::optional<std::string> usable_text(const SigmaEvent& event, std::string_view key, std::size_t max_scalars) {
  const SigmaEvent::Value* value = event.find(key);
  return value == nullptr ? std::nullopt : detection::event_text(value->text, max_scalars);
}

// Decimal, or hexadecimal after "0x"; an optional "+" before the digits.
std::optional<std::uint32_t> read_process_id(std::string_view text) {
  text = trim(text);
  if (!text.starts_with("0x") && !text.starts_with("0X")) return parse_unsigned_decimal<std::uint32_t>(text);
  text.remove_prefix(2);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string severity_of(std::string_view level) {
  if (level == "critical" || level == "high") return std::string(level);
  if (level == "medium" || level.empty()) return "medium";
  return "low";
}

bool channel_passes(const std::string& rule_channel, const SigmaEvent& event) {
  const SigmaEvent::Value* channel = event.find("channel");
  if (channel == nullptr) return false;
  if (std::ranges::find(kContainedChannels, rule_channel) != std::end(kContainedChannels)) {
    return std::string_view(channel->folded).find(rule_channel) != std::string_view::npos;
  }
  return channel->folded == rule_channel;
}

detection::SecurityEvent sigma_event(const SigmaRule& rule, const SigmaEvent& event, const SigmaEventContext& context) {
  std::string detail;
  for (std::string_view key : {"commandline", "targetobject", "targetfilename", "image", "message"}) {
    if (auto text = usable_text(event, key, kMaxDetailScalars)) {
      detail = std::move(*text);
      break;
    }
  }
  detection::SecurityEvent out;
  out.rule_code = "sigma_match";
  out.summary = std::string(truncate_scalars(trim(rule.title + ": " + detail), detection::kMaxEventSummaryScalars));
  out.channel = context.channel;
  out.source_ip = usable_text(event, "source_ip", kMaxSourceIpScalars);
  if (!out.source_ip) out.source_ip = usable_text(event, "srcip", kMaxSourceIpScalars);
  out.username = usable_text(event, "user", kMaxUsernameScalars);
  if (const SigmaEvent::Value* pid = event.find("processid")) out.pid = read_process_id(pid->text);
  out.process_name = usable_text(event, "image", kMaxProcessScalars);
  out.parent_process = usable_text(event, "parentimage", kMaxProcessScalars);
  out.command_line = usable_text(event, "commandline", kMaxCommandLineScalars);
  out.occurred_at = context.occurred_at;
  out.title = std::string(truncate_scalars(trim(rule.title), kMaxTitleScalars));
  out.severity = severity_of(rule.level);
  if (!rule.mitre_ids.empty()) out.mitre_id = rule.mitre_ids.front();
  if (context.event_id != 0) out.event_id = context.event_id;
  out.count = 1;
  return out;
}

// The product, event id and channel gates.
bool gates_pass(const SigmaRule& rule, const SigmaEvent& event, const SigmaEventContext& context) {
  // Both sides are ASCII-lowercased: equal texts are equal ignoring ASCII case.
  const SigmaEvent::Value* product = event.product();
  if (product != nullptr && !rule.product.empty() && product->folded != rule.product && rule.product != "generic") {
    return false;
  }
  if (!rule.event_ids.empty() && std::ranges::find(rule.event_ids, context.event_id) == rule.event_ids.end()) {
    return false;
  }
  return !rule.channel || channel_passes(*rule.channel, event);
}

}  // namespace

SigmaRuleSet make_sigma_rule_set(std::vector<SigmaRule> rules) {
  std::vector<SigmaNeed> needs;
  needs.reserve(rules.size());
  for (const SigmaRule& rule : rules) {
    needs.push_back(rule.condition == nullptr ? SigmaNeed{} : sigma_condition_need(*rule.condition));
  }
  SigmaRuleSet set{std::move(rules), build_sigma_literal_index(needs)};
  return set;
}

Result<std::vector<std::uint32_t>> map_sigma_category(std::string_view category, std::string_view product) {
  const bool unix_class = product == "linux" || product == "macos";
  const auto* row = std::ranges::find(kCategories, category, &CategoryRow::category);
  if (row == std::end(kCategories) || (unix_class ? row->unix_refused : row->windows_refused)) {
    return fail(std::string("unsupported category ").append(category));
  }
  if (unix_class) return std::vector<std::uint32_t>{};
  std::vector<std::uint32_t> ids;
  for (const std::uint32_t id : row->windows_ids) {
    if (id != 0) ids.push_back(id);
  }
  return ids;
}

Result<std::optional<std::string>> map_sigma_service(std::string_view service, std::string_view category) {
  if (service.empty()) {
    if (category == "ps_script" || category == "ps_module") return std::optional<std::string>("powershell");
    return std::optional<std::string>();
  }
  const auto* row = std::ranges::find(kServiceChannels, service, &std::pair<std::string_view, std::string_view>::first);
  if (row != std::end(kServiceChannels)) return std::optional<std::string>(row->second);
  if (service.find('/') != std::string_view::npos) return std::optional<std::string>(service);
  return fail(std::string("unsupported service ").append(service));
}

std::vector<std::string> mitre_id_from_tags(const json::Value& tags) {
  std::vector<std::string> ids;
  if (!tags.is_array()) return ids;
  for (const json::Value& tag : tags) {
    if (!tag.is_string()) continue;
    const std::string& text = tag.get_ref<const std::string&>();
    if (text.starts_with("attack.t")) ids.push_back("T" + ascii_uppercase(std::string_view(text).substr(8)));
  }
  return ids;
}

Result<SigmaRule> compile_sigma_rule(const json::Value& document) {
  const json::Value* detection = document.is_object() ? json::find_member(document, "detection") : nullptr;
  if (detection == nullptr || !detection->is_object()) return fail("no detection");
  auto condition = condition_text(*detection);
  if (!condition) return fail(std::move(condition.error()));
  if (condition->find('|') != std::string::npos) return fail("aggregation condition");

  SigmaRule rule;
  for (const auto& [name, value] : detection->items()) {
    if (name == "condition" || name == "timeframe") continue;
    auto selection = compile_sigma_selection(value);
    if (!selection) return fail(std::move(selection.error()));
    rule.selections.insert_or_assign(ascii_lowercase(name), std::move(*selection));
  }

  const std::vector<std::string> tokens = tokenize_sigma_condition(*condition);
  auto parsed = parse_sigma_condition(tokens, 0);
  if (!parsed) return fail(std::move(parsed.error()));
  if (parsed->position != tokens.size()) return fail("trailing condition tokens");
  for (const std::string& name : sigma_condition_names(*parsed->condition)) {
    const bool pattern = name == "them" || name.find_first_of("*?") != std::string::npos;
    if (!pattern && !rule.selections.contains(name)) {
      return fail(std::string("condition names unknown selection ").append(name));
    }
  }

  const json::Value empty;
  const json::Value* logsource = json::find_member(document, "logsource");
  const json::Value& source = logsource != nullptr ? *logsource : empty;
  const std::string category = normalised_member(source, "category", "");
  const std::string service = normalised_member(source, "service", "");
  rule.product = normalised_member(source, "product", "windows");
  if (std::ranges::find(kProducts, rule.product) == std::end(kProducts)) {
    return fail(std::string("unsupported product ").append(rule.product));
  }
  auto event_ids = map_sigma_category(category, rule.product);
  if (!event_ids) return fail(std::move(event_ids.error()));
  rule.event_ids = std::move(*event_ids);
  auto channel = map_sigma_service(service, category);
  if (!channel) return fail(std::move(channel.error()));
  rule.channel = std::move(*channel);

  if (const json::Value* tags = json::find_member(document, "tags")) rule.mitre_ids = mitre_id_from_tags(*tags);
  rule.title = text_member(document, "title");
  rule.level = ascii_lowercase(trim(text_member(document, "level")));
  std::uint32_t number = 0;
  for (auto& [name, selection] : rule.selections) selection.number = number++;
  bind_sigma_condition(*parsed->condition, rule.selections);
  rule.condition = std::move(parsed->condition);
  return rule;
}

std::string sigma_cache_key(std::string_view policy_version, const SigmaRuleDocuments& documents) {
  const std::size_t count = documents.size();
  if (!trim(policy_version).empty()) return std::string(policy_version) + ":" + std::to_string(count);
  // The list's compact text: its documents' texts, as kept, in one array.
  std::string list = "[";
  for (const std::string& text : documents.texts()) {
    if (list.size() > 1) list += ',';
    list += text;
  }
  list += ']';
  const Sha256 digest = sha256_digest(list);
  return "anon:" + std::to_string(count) + ":" + hex_encode(std::span(digest).first(kAnonDigestBytes));
}

SigmaRuleList compiled_sigma_rules(std::string_view policy_version, const SigmaRuleDocuments& documents) {
  SigmaRuleCache& cache = sigma_rule_cache();
  if (documents.empty()) return std::make_shared<const SigmaRuleSet>();
  std::string key = sigma_cache_key(policy_version, documents);
  {
    const std::scoped_lock lock(cache.mutex);
    if (cache.key == key) return cache.rules;
  }
  // A large policy was just read, on another thread as often as not.
  platform::release_freed_heap();
  std::vector<SigmaRule> compiled;
  for (std::size_t i = 0; i < std::min(documents.size(), kMaxCompiledSigmaRules); ++i) {
    auto rule = compile_sigma_rule(documents[i]);
    if (rule) {
      compiled.push_back(std::move(*rule));
    } else {
      log_warn(kSigmaLogTarget, std::string("sigma rule skipped: ").append(rule.error().message));
    }
  }
  SigmaRuleList rules = std::make_shared<const SigmaRuleSet>(make_sigma_rule_set(std::move(compiled)));
  const std::scoped_lock lock(cache.mutex);
  cache.key = std::move(key);
  cache.rules = rules;
  return rules;
}

std::optional<detection::SecurityEvent> evaluate_sigma_rule(const SigmaRule& rule, const SigmaEvent& event,
                                                 const SigmaEventContext& context) {
  if (!gates_pass(rule, event, context)) return std::nullopt;
  if (rule.condition == nullptr || !match_sigma_condition(*rule.condition, event)) return std::nullopt;
  return sigma_event(rule, event, context);
}

std::optional<detection::SecurityEvent> evaluate_sigma_rule(const SigmaRule& rule, const SigmaFieldMap& fields,
                                                 const SigmaEventContext& context) {
  const SigmaEvent event(fields);
  return evaluate_sigma_rule(rule, event, context);
}

std::vector<detection::SecurityEvent> match_sigma_rules(const std::vector<SigmaRule>& rules, const SigmaFieldMap& fields,
                                             const SigmaEventContext& context) {
  if (rules.empty()) return {};
  return match_sigma_rules(rules, SigmaEvent(fields), context);
}

std::vector<detection::SecurityEvent> match_sigma_rules(const std::vector<SigmaRule>& rules, const SigmaEvent& event,
                                             const SigmaEventContext& context) {
  std::vector<detection::SecurityEvent> events;
  for (const SigmaRule& rule : rules) {
    if (auto match = evaluate_sigma_rule(rule, event, context)) {
      events.push_back(std::move(*match));
      if (events.size() == kMaxSigmaMatchesPerEvent) break;
    }
  }
  return events;
}

SigmaMatcher::SigmaMatcher(SigmaRuleList rules) : rules_(std::move(rules)) {}

std::vector<detection::SecurityEvent> SigmaMatcher::match(const SigmaEvent& event, const SigmaEventContext& context) {
  std::vector<detection::SecurityEvent> events;
  bool searched = false;
  for (std::size_t i = 0; i < rules_->rules.size(); ++i) {
    const SigmaRule& rule = rules_->rules[i];
    if (rule.condition == nullptr || !gates_pass(rule, event, context)) continue;
    // The search waits for the first rule whose gates the event passes.
    if (!searched) {
      candidates_.find(rules_->literals, event);
      searched = true;
    }
    if (!candidates_.may_hold(rules_->literals, i)) continue;
    memo_.reset(rule.selections.size());
    if (!match_sigma_condition(*rule.condition, event, memo_)) continue;
    events.push_back(sigma_event(rule, event, context));
    if (events.size() == kMaxSigmaMatchesPerEvent) break;
  }
  return events;
}

}  // namespace tarvexo::siem::sigma
