#pragma once
// What the security collectors take from the agent policy: the collection pass's
// settings, and the records of the policy's lists that only this area gives meaning
// to (command-output monitors, extra event-log channels, local response rules). The
// records are read and written through their field declarations, as elements of the
// policy document.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "foundation/json.hpp"

namespace tarvexo::siem {

// A command-output monitor of the collection pass.
struct LogCommandRule {
  std::string id;
  std::string kind;
  std::string target;

  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &LogCommandRule::id),
                      json::required("kind", &LogCommandRule::kind),
                      json::optional("target", &LogCommandRule::target)};
  }
  bool operator==(const LogCommandRule&) const = default;
};

// An additional event-log channel; carried and written back, read by no collector here.
struct ExtraWinChannel {
  std::string channel;
  std::vector<std::uint32_t> event_ids;

  static constexpr auto json_fields() {
    return std::tuple{json::required("channel", &ExtraWinChannel::channel),
                      json::optional("event_ids", &ExtraWinChannel::event_ids)};
  }
  bool operator==(const ExtraWinChannel&) const = default;
};

// A rule that lets the agent answer a detection locally.
struct LocalActiveResponse {
  std::string id;
  std::string trigger_rule_code;
  std::uint32_t min_count = 1;
  std::uint64_t window_secs = 60;
  std::string action;
  std::optional<std::uint64_t> ttl_secs;

  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &LocalActiveResponse::id),
                      json::required("trigger_rule_code", &LocalActiveResponse::trigger_rule_code),
                      json::optional("min_count", &LocalActiveResponse::min_count),
                      json::optional("window_secs", &LocalActiveResponse::window_secs),
                      json::required("action", &LocalActiveResponse::action),
                      json::optional("ttl_secs", &LocalActiveResponse::ttl_secs)};
  }
  bool operator==(const LocalActiveResponse&) const = default;
};

// The policy's Sigma rule documents as they were read, each kept as its compact JSON
// text (object members in name order): a large rule list takes a tenth of the memory
// its parsed form would, and is read again only when its rules are compiled. The
// texts never change once read, so every copy of the policy and of the pass settings
// shares them: a detection round hands them on without copying them.
class SigmaRuleDocuments {
 public:
  SigmaRuleDocuments() = default;
  // Implicit, so that a list of documents is taken where the shared form is asked for.
  SigmaRuleDocuments(const std::vector<json::Value>& documents);
  SigmaRuleDocuments(std::initializer_list<json::Value> documents)
      : SigmaRuleDocuments(std::vector<json::Value>(documents)) {}

  std::span<const std::string> texts() const;
  bool empty() const { return texts().empty(); }
  std::size_t size() const { return texts().size(); }
  // Document i, read again from its text.
  json::Value operator[](std::size_t i) const;
  // Leaves the first `count` documents.
  void keep_first(std::size_t count);
  bool operator==(const SigmaRuleDocuments& other) const;

 private:
  std::shared_ptr<const std::vector<std::string>> texts_;
};

// The settings of one collection pass. The defaults are those of an empty policy.
struct SiemSettings {
  // Names the Sigma rules in the compiled-rule cache; blank for none.
  std::string policy_version;
  std::vector<std::string> log_files;
  std::vector<std::string> log_keywords;
  bool log_multiline = false;
  std::optional<std::string> log_multiline_regex;
  std::vector<LogCommandRule> log_commands;
  bool docker_monitor = true;
  // Sigma rule documents, compiled when first used.
  SigmaRuleDocuments sigma_rules;
  bool operator==(const SiemSettings&) const = default;
};

}  // namespace tarvexo::siem

namespace tarvexo::json {

// A list of any JSON values, as std::vector<Value> reads and writes it.
template <>
struct Codec<siem::SigmaRuleDocuments> {
  static Result<siem::SigmaRuleDocuments> read(const Value& v);
  template <class J>
  static J write(const siem::SigmaRuleDocuments& documents) {
    J out = J::array();
    for (std::size_t i = 0; i < documents.size(); ++i) out.push_back(Codec<Value>::template write<J>(documents[i]));
    return out;
  }
};

}  // namespace tarvexo::json
