#include "siem/custom_log_analysis.hpp"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "foundation/encoding.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"

namespace tarvexo::siem {
namespace {

struct RuleGroup {
  std::string_view rule_code;
  std::initializer_list<std::string_view> patterns;
};

// Tried in this order; the first pattern found decides.
constexpr std::array<RuleGroup, 6> kRuleGroups{{
    {"web_sqli_attempt", {"union select", "' or 1=1", "sql injection", "xp_cmdshell"}},
    {"web_xss_attempt", {"<script", "javascript:", "onerror=", "onload="}},
    {"web_lfi_traversal", {"../etc/passwd", "../../", "php://filter", "/etc/shadow", "boot.ini"}},
    {"web_rce_log4shell", {"${jndi:", ";cat ", "|whoami", "$(id)", "cmd.exe /c"}},
    {"db_brute_force", {"access denied for user", "password authentication failed", "login failed for user"}},
    {"auth_failed", {"authentication failure"}},
}};
constexpr std::string_view kKeywordRuleCode = "custom_log_match";

constexpr std::array<std::string_view, 5> kAddressKeys{"client_ip", "src_ip", "remote_addr", "source_ip", "ip"};
constexpr std::array<std::string_view, 4> kUserKeys{"username", "user", "actor", "account"};
// Line beginnings (after trailing white space is dropped) that continue a record.
constexpr std::array<std::string_view, 5> kContinuationPrefixes{"at ", "Caused by:", "Traceback", "#0 ", "... "};

constexpr std::string_view kAccessLogMarker = " [";
constexpr std::size_t kW3cMinBytes = 19;
constexpr std::size_t kW3cUserToken = 7;
constexpr std::size_t kW3cAddressToken = 8;

// The pieces of valid UTF-8 text between runs of white space.
std::vector<std::string_view> white_space_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    const bool blank = is_white_space_scalar(decode_scalar(text.substr(at), length));
    if (blank && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = at;
    }
    at += std::max<std::size_t>(length, 1);
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

// The canonical text of an IPv4 or IPv6 address written in full; nothing otherwise.
std::optional<std::string> canonical_address(std::string_view token) {
  const std::string text(token);
  std::array<unsigned char, 16> bytes{};
  std::array<char, INET6_ADDRSTRLEN> out{};
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, text.c_str(), bytes.data()) == 1 &&
        inet_ntop(family, bytes.data(), out.data(), out.size()) != nullptr) {
      return std::string(out.data());
    }
  }
  return std::nullopt;
}

// The first member of `keys` holding a text that, trimmed, is neither empty nor "-".
std::string first_text_member(const json::Value& object, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) continue;
    const std::string_view value = trim(found->get_ref<const std::string&>());
    if (!value.empty() && value != "-") return std::string(value);
  }
  return "";
}

std::optional<StructuredFields> json_fields(std::string_view record) {
  if (!record.starts_with('{') || !record.ends_with('}')) return std::nullopt;
  auto value = json::parse(record);
  if (!value || !value->is_object()) return std::nullopt;
  StructuredFields fields{first_text_member(*value, kAddressKeys), first_text_member(*value, kUserKeys), ""};
  std::vector<std::string_view> texts;
  for (const auto& [key, member] : value->items()) {
    if (member.is_string()) texts.push_back(member.get_ref<const std::string&>());
  }
  fields.analysis_text = join_text(texts, " ");
  return fields;
}

std::optional<StructuredFields> access_log_fields(std::string_view record) {
  const std::size_t marker = record.find(kAccessLogMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const auto tokens = white_space_tokens(record.substr(0, marker));
  if (tokens.empty() || !canonical_address(tokens[0])) return std::nullopt;
  StructuredFields fields{std::string(tokens[0]), "", std::string(record)};
  if (tokens.size() > 2 && tokens[2] != "-") fields.user = std::string(tokens[2]);
  return fields;
}

std::optional<StructuredFields> w3c_fields(std::string_view record) {
  if (record.size() < kW3cMinBytes || record[4] != '-' || record[7] != '-') return std::nullopt;
  StructuredFields fields{"", "", std::string(record)};
  const auto tokens = white_space_tokens(record);
  if (tokens.size() > kW3cAddressToken) {
    if (tokens[kW3cUserToken] != "-") fields.user = std::string(tokens[kW3cUserToken]);
    fields.client_address = canonical_address(tokens[kW3cAddressToken]).value_or("");
  }
  return fields;
}

// The record-start pattern, or nothing when it is empty, invalid or too large.
std::unique_ptr<const RE2> compile_record_start(const std::optional<std::string>& pattern) {
  if (!pattern) return nullptr;
  const std::string_view trimmed = trim(*pattern);
  if (trimmed.empty()) return nullptr;
  RE2::Options options;
  options.set_max_mem(kMultilinePatternMaxBytes);
  options.set_log_errors(false);
  auto regex = std::make_unique<const RE2>(trimmed, options);
  return regex->ok() ? std::move(regex) : nullptr;
}

bool continues_record(std::string_view line) {
  if (line.starts_with(' ') || line.starts_with('\t')) return true;
  const std::string_view head = trim_end(line);
  return std::ranges::any_of(kContinuationPrefixes, [&](std::string_view prefix) { return head.starts_with(prefix); });
}

void append_continuation(std::string& record, std::string_view line) {
  if (record.size() >= kMaxJoinedRecordBytes) return;
  const std::size_t keep = record.size() >= kJoinedRecordKeepBytes ? 0 : kJoinedRecordKeepBytes - record.size();
  record += " | ";
  record += truncate_scalars(line, keep);
}

template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The rule code and matched text of the first hit in the haystack.
std::optional<std::pair<std::string_view, std::string_view>> first_hit(std::string_view haystack,
                                                                        std::span<const std::string> keywords) {
  for (const RuleGroup& group : kRuleGroups) {
    for (std::string_view pattern : group.patterns) {
      if (haystack.find(pattern) != std::string_view::npos) return std::pair{group.rule_code, pattern};
    }
  }
  for (const std::string& keyword : keywords) {
    const std::string_view trimmed = trim(keyword);
    if (trimmed.size() < kMinKeywordBytes) continue;
    if (haystack.find(ascii_lowercase(trimmed)) != std::string_view::npos) return std::pair{kKeywordRuleCode, trimmed};
  }
  return std::nullopt;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size()) {
      const int high = hex_digit_value(text[at + 1]);
      const int low = hex_digit_value(text[at + 2]);
      if (high >= 0 && low >= 0) {
        const int value = high * 16 + low;
        bytes.push_back(value == 0 ? ' ' : static_cast<char>(value));
        at += 2;
        continue;
      }
    }
    bytes.push_back(text[at]);
  }
  return decode_utf8_lossy(bytes);
}

StructuredFields structured_fields(std::string_view record) {
  if (auto fields = json_fields(record)) return *fields;
  if (auto fields = access_log_fields(record)) return *fields;
  if (auto fields = w3c_fields(record)) return *fields;
  return StructuredFields{"", "", std::string(record)};
}

std::vector<std::string> custom_log_records(std::string_view text, bool multiline,
                                            const std::optional<std::string>& multiline_pattern) {
  std::vector<std::string> records;
  if (!multiline && !multiline_pattern) {
    for_each_line(text, [&](std::string_view line) {
      const std::string_view trimmed = trim(line);
      if (!trimmed.empty()) records.emplace_back(trimmed);
    });
    return records;
  }
  const auto record_start = compile_record_start(multiline_pattern);
  for_each_line(text, [&](std::string_view line) {
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) return;
    const bool continuation =
        record_start ? !RE2::PartialMatch(trimmed, *record_start) : continues_record(line);
    if (continuation && !records.empty()) {
      append_continuation(records.back(), trimmed);
    } else {
      records.emplace_back(trimmed);
    }
  });
  return records;
}

std::vector<detection::SecurityEvent> scan_custom_logs(std::string_view label, std::string_view text,
                                            std::span<const std::string> keywords, bool multiline,
                                            const std::optional<std::string>& multiline_pattern) {
  std::vector<detection::SecurityEvent> events;
  for (const std::string& record : custom_log_records(text, multiline, multiline_pattern)) {
    if (events.size() >= kMaxCustomLogEvents) break;
    const StructuredFields fields = structured_fields(record);
    const std::string once = percent_decode(fields.analysis_text);
    const std::string twice = percent_decode(once);
    const std::string haystack = ascii_lowercase(join_text({record, once, twice}, " "));
    const auto hit = first_hit(haystack, keywords);
    if (!hit) continue;

    detection::SecurityEvent event;
    event.rule_code = std::string(hit->first);
    event.summary = detection::event_summary(join_text({"[", label, "] ", record}, ""));
    event.channel = detection::event_text(label, kMaxCustomLogChannelScalars);
    event.source_ip = detection::event_text(fields.client_address, kMaxCustomLogAddressScalars);
    event.username = detection::event_text(fields.user, kMaxCustomLogUserScalars);
    event.command_line = detection::event_text(hit->second, kMaxCustomLogMatchScalars);
    event.count = 1;
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace tarvexo::siem
