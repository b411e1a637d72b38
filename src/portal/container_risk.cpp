#include "portal/container_risk.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "host/command_runner.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"

namespace tarvexo::portal {
namespace {

constexpr std::string_view kDockerProgram = "docker";
constexpr std::string_view kUnnamedContainer = "container";
constexpr std::string_view kFindingSeparator = ", ";

constexpr std::array<std::string_view, 4> kRiskyCapabilities = {"ALL", "SYS_ADMIN", "SYS_MODULE",
                                                                 "SYS_PTRACE"};
// Compared after every trailing "/" is removed; "/" itself is matched as given.
constexpr std::array<std::string_view, 3> kSensitiveMountSources = {"/etc", "/root",
                                                                    "/var/run/docker.sock"};

// Standard output of one `docker` run that exited with status 0 and stayed within
// `max_bytes`, decoded as UTF-8.
std::optional<std::string> docker_output(std::vector<std::string> args, std::uint64_t timeout_secs,
                                         std::size_t max_bytes) {
  Command command{std::string(kDockerProgram), std::move(args)};
  CapturedOutput output = run_command_capturing_output(command, timeout_secs, max_bytes);
  if (!output.exited_normally || output.exit_code != 0 || output.stdout_truncated) {
    return std::nullopt;
  }
  return decode_utf8_lossy(output.stdout_bytes);
}

bool is_ascii_alnum_text(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return is_ascii_alnum(c); });
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool is_string_equal_to_host(const json::Value* value) {
  return value != nullptr && value->is_string() &&
         equals_ignore_ascii_case(value->get_ref<const std::string&>(), "host");
}

std::string container_name(const json::Value& container) {
  const json::Value* name = member(container, "Name");
  if (name == nullptr || !name->is_string()) return std::string(kUnnamedContainer);
  std::string_view text = name->get_ref<const std::string&>();
  while (text.starts_with('/')) text.remove_prefix(1);
  return std::string(text);
}

void add_host_config_findings(const json::Value& host_config, std::vector<std::string>& findings) {
  if (const json::Value* privileged = member(host_config, "Privileged");
      privileged != nullptr && privileged->is_boolean() && privileged->get<bool>()) {
    findings.emplace_back("Privileged=true");
  }
  if (is_string_equal_to_host(member(host_config, "PidMode"))) findings.emplace_back("PidMode=host");
  if (is_string_equal_to_host(member(host_config, "NetworkMode"))) {
    findings.emplace_back("NetworkMode=host");
  }
  const json::Value* cap_add = member(host_config, "CapAdd");
  if (cap_add == nullptr || !cap_add->is_array()) return;
  for (const json::Value& capability : *cap_add) {
    if (!capability.is_string()) continue;
    std::string upper = ascii_uppercase(capability.get_ref<const std::string&>());
    if (std::ranges::find(kRiskyCapabilities, upper) != kRiskyCapabilities.end()) {
      findings.push_back("CapAdd=" + upper);
    }
  }
}

bool is_sensitive_mount_source(std::string_view source) {
  if (source == "/") return true;
  while (source.ends_with('/')) source.remove_suffix(1);
  return std::ranges::find(kSensitiveMountSources, source) != kSensitiveMountSources.end();
}

void add_mount_findings(const json::Value& mounts, std::vector<std::string>& findings) {
  for (const json::Value& mount : mounts) {
    const json::Value* source = member(mount, "Source");
    if (source == nullptr || !source->is_string()) continue;
    const std::string& text = source->get_ref<const std::string&>();
    if (is_sensitive_mount_source(text)) findings.push_back("HostMount=" + text);
  }
}

std::vector<std::string> container_findings(const json::Value& container) {
  std::vector<std::string> findings;
  if (const json::Value* host_config = member(container, "HostConfig");
      host_config != nullptr && host_config->is_object()) {
    add_host_config_findings(*host_config, findings);
  }
  if (const json::Value* mounts = member(container, "Mounts"); mounts != nullptr && mounts->is_array()) {
    add_mount_findings(*mounts, findings);
  }
  return findings;
}

// Trimmed and cut; absent when nothing, or only a placeholder dash, is left.
std::optional<std::string> optional_text(std::string_view text, std::size_t max_scalars) {
  std::string_view kept = truncate_scalars(trim(text), max_scalars);
  if (kept.empty() || kept == "-") return std::nullopt;
  return std::string(kept);
}

detection::SecurityEvent container_risk_event(const std::string& name,
                                         const std::vector<std::string>& findings) {
  const std::string findings_text = join_text(findings, kFindingSeparator);
  detection::SecurityEvent event;
  event.rule_code = std::string(kContainerRiskRuleCode);
  event.channel = std::string(kContainerRiskChannel);
  event.summary = std::string(truncate_scalars(
      trim("Konteyner kaçış riski (" + name + "): " + findings_text),
      kMaxContainerRiskSummaryScalars));
  event.process_name = optional_text(name, kMaxContainerNameScalars);
  event.command_line = optional_text(findings_text, kMaxContainerFindingsScalars);
  event.count = 1;
  return event;
}

}  // namespace

std::vector<std::string> container_ids_from_listing(std::string_view listing) {
  std::vector<std::string> ids;
  std::string_view rest = listing;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = trim(rest.substr(0, end));
    if (is_ascii_alnum_text(line)) ids.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return ids;
}

std::vector<detection::SecurityEvent> container_risk_events(std::string_view inspect_output) {
  auto parsed = json::parse(inspect_output);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<detection::SecurityEvent> events;
  const std::size_t examined = std::min(parsed->size(), kMaxInspectedContainers);
  for (std::size_t i = 0; i < examined; ++i) {
    const json::Value& container = (*parsed)[i];
    std::vector<std::string> findings = container_findings(container);
    if (!findings.empty()) events.push_back(container_risk_event(container_name(container), findings));
  }
  return events;
}

std::vector<detection::SecurityEvent> check_container_runtime_risks(std::uint64_t docker_timeout_secs) {
  auto listing = docker_output({"ps", "-q"}, docker_timeout_secs, kMaxDockerListingBytes);
  if (!listing) return {};
  std::vector<std::string> ids = container_ids_from_listing(*listing);
  if (ids.empty()) return {};
  // Only the examined containers are inspected: on a busy host the inspection of every
  // listed container can outgrow the output cap and would then give no events at all.
  if (ids.size() > kMaxInspectedContainers) ids.resize(kMaxInspectedContainers);
  std::vector<std::string> args{"inspect"};
  std::ranges::move(ids, std::back_inserter(args));
  auto inspected = docker_output(std::move(args), docker_timeout_secs, kMaxDockerInspectBytes);
  if (!inspected) return {};
  return container_risk_events(*inspected);
}

std::vector<detection::SecurityEvent> check_container_runtime_risks() {
  return check_container_runtime_risks(kDockerCommandTimeoutSecs);
}

}  // namespace tarvexo::portal
