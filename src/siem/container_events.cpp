#include "siem/container_events.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include "foundation/json.hpp"
#include "foundation/text.hpp"
#include "siem/collector_command.hpp"

namespace tarvexo::siem {
namespace {

constexpr std::string_view kContainerRuleCode = "docker_live_exec_or_escape";
constexpr std::string_view kContainerChannel = "Docker-Events";

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// The text member `key` of `object`, when it is one.
std::optional<std::string> text_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

const json::Value* attributes_of(const json::Value& event) {
  auto actor = event.find("Actor");
  if (actor == event.end() || !actor->is_object()) return nullptr;
  auto attributes = actor->find("Attributes");
  if (attributes == actor->end() || !attributes->is_object()) return nullptr;
  return &*attributes;
}

std::string action_of(const json::Value& event) {
  for (std::string_view key : {"Action", "status"}) {
    if (event.contains(key)) return text_member(event, key).value_or("");
  }
  return "";
}

bool is_suspicious_exec(std::string_view command) {
  const std::string lower = ascii_lowercase(command);
  if (is_benign_container_exec(lower)) return false;
  return lower == "sh" || contains_any(lower, {"/sh", "sh ", "bash", "curl", "wget", "nc ", "python", "chmod",
                                               "/etc/shadow", "whoami"});
}

bool is_privileged(const json::Value& event) {
  const json::Value* attributes = attributes_of(event);
  return attributes != nullptr && text_member(*attributes, "privileged") == "true";
}

bool emits_event(std::string_view action_name, std::string_view command, const json::Value& event) {
  if (action_name == "exec_start" || action_name == "exec_create") return is_suspicious_exec(command);
  if (action_name == "attach" || action_name == "oom") return true;
  if (action_name == "start" || action_name == "create") return is_privileged(event);
  return false;
}

std::optional<detection::SecurityEvent> classify_line(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value& event = *parsed;
  const std::string action = action_of(event);
  const std::size_t colon = action.find(':');
  const std::string_view action_name = trim(std::string_view(action).substr(0, colon));
  const std::string_view command =
      colon == std::string::npos ? std::string_view{} : trim(std::string_view(action).substr(colon + 1));
  if (!emits_event(action_name, command, event)) return std::nullopt;

  const json::Value* attributes = attributes_of(event);
  std::string target = (attributes ? text_member(*attributes, "name") : std::nullopt)
                           .or_else([&] { return text_member(event, "id"); })
                           .value_or("container");
  detection::SecurityEvent out;
  out.rule_code = std::string(kContainerRuleCode);
  out.channel = std::string(kContainerChannel);
  out.summary = detection::event_summary("Docker canlı olay (" + std::string(action_name) + "): " + target + " " + std::string(command));
  out.process_name = detection::event_text(target, kMaxContainerTargetScalars);
  out.command_line = detection::event_text(command, kMaxContainerCommandScalars);
  out.count = 1;
  return out;
}

}  // namespace

bool is_benign_container_exec(std::string_view command) {
  std::string_view s = trim(command);
  for (std::string_view prefix : {"/bin/sh -c ", "sh -c ", "/bin/bash -c ", "bash -c "}) {
    if (s.starts_with(prefix)) {
      s.remove_prefix(prefix.size());
      break;
    }
  }
  s = trim(s);
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);

  if (contains_any(s, {"|", ";", "&&", "||", "`", "$(", ">", "<", "\n"})) return false;
  const bool loopback = contains_any(s, {"localhost", "127.0.0.1", "[::1]", "0.0.0.0"});
  if (s.starts_with("pg_isready")) return true;
  if (s.starts_with("mysqladmin ") && contains_any(s, {" ping", " status"})) return true;
  if (s.starts_with("mariadb-admin ") && contains_any(s, {" ping"})) return true;
  if (s.starts_with("redis-cli ") && contains_any(s, {" ping"})) return true;
  return starts_with_any(s, {"nc -z ", "curl ", "wget "}) && loopback;
}

std::vector<std::string> container_events_arguments(std::uint64_t since, std::uint64_t until) {
  return {"events", "--since", std::to_string(since), "--until", std::to_string(until), "--format", "{{json .}}"};
}

std::vector<detection::SecurityEvent> classify_container_events(std::string_view output) {
  std::vector<detection::SecurityEvent> events;
  while (!output.empty() && events.size() < kMaxContainerEvents) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    if (auto event = classify_line(line)) events.push_back(std::move(*event));
  }
  return events;
}

std::vector<detection::SecurityEvent> collect_container_events(SiemCollector& state, std::uint64_t now) {
  const std::uint64_t since =
      state.last_docker_events_ts.value_or(now > kFirstContainerWindowSecs ? now - kFirstContainerWindowSecs : 0);
  if (now <= since) return {};
  auto output = run_collector_command("docker", container_events_arguments(since, now), kContainerEventsTimeoutSecs);
  // A window is asked for once, even when the engine did not answer.
  state.last_docker_events_ts = now;
  if (!output) return {};
  return classify_container_events(*output);
}

}  // namespace tarvexo::siem
