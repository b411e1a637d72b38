#include "dlp/dlp_discovery.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "dlp/dlp_detectors.hpp"
#include "dlp/dlp_document_text.hpp"
#include "dlp/dlp_incident.hpp"
#include "host/managed_file_path.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {
namespace {

namespace fs = std::filesystem;

void override_switch(const json::Value& payload, const char* key, bool& target) {
  const auto it = payload.find(key);
  if (it != payload.end() && it->is_boolean()) target = it->get<bool>();
}

void apply_overrides(const json::Value& payload, DlpPolicyConfig& policy) {
  override_switch(payload, "detect_tckn", policy.detect_tckn);
  override_switch(payload, "detect_iban", policy.detect_iban);
  override_switch(payload, "detect_credit_card", policy.detect_credit_card);
  override_switch(payload, "detect_vkn", policy.detect_vkn);
  const auto keywords = payload.find("custom_keywords");
  if (keywords != payload.end() && keywords->is_array()) {
    policy.custom_keywords.clear();
    for (const auto& element : *keywords) {
      if (element.is_string()) policy.custom_keywords.push_back(element.get<std::string>());
    }
  }
}

bool is_directory_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::vector<fs::path> payload_roots(const json::Value& payload) {
  std::vector<fs::path> roots;
  const auto paths = payload.find("paths");
  if (paths == payload.end() || !paths->is_array()) return roots;
  std::size_t seen = 0;
  for (const auto& element : *paths) {
    if (seen++ == kMaxDiscoveryRoots) break;
    if (!element.is_string()) continue;
    const auto valid = validate_managed_file_path(element.get_ref<const std::string&>());
    if (valid && is_directory_followed(*valid)) roots.emplace_back(*valid);
  }
  return roots;
}

std::optional<std::string> home_directory() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_valid_utf8(value)) return std::string(value);
  }
  return std::nullopt;
}

std::vector<fs::path> default_roots() {
  std::vector<fs::path> roots;
  const auto home = home_directory();
  if (!home) return roots;
  for (const char* folder : {"Desktop", "Documents", "Downloads", "Masaüstü", "Belgeler"}) {
    const fs::path candidate = fs::path(*home) / folder;
    if (is_directory_followed(candidate) && !path_has_symlink_component(candidate)) roots.push_back(candidate);
  }
  return roots;
}

std::string octal_mode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777u);
  return text;
}

void scan_file(const fs::path& path, const DlpPolicyConfig& policy, DlpDiscoveryResult& result) {
  ++result.scanned_files;
  const auto text = read_scan_file_text(path);
  if (!text) return;
  const auto findings = detect_sensitive_data(*text, policy);
  if (findings.empty()) return;
  const FileExposure exposure = describe_file_exposure(path);
  DlpDiscoveryFinding finding;
  finding.path = sanitize_text_field(decode_utf8_lossy(path.string()), kMaxDiscoveryPathChars);
  finding.rule_type = findings.front().rule_type;
  finding.severity = exposure.exposure == "broad_write" ? "critical" : findings.front().severity;
  for (const DlpFinding& f : findings) finding.matched_count += f.matched_count;
  finding.sample_redacted = findings.front().sample_redacted;
  finding.owner = exposure.owner;
  finding.acl_summary = exposure.acl_summary;
  finding.exposure = exposure.exposure;
  result.findings.push_back(std::move(finding));
  ++result.sensitive_files;
}

// Last in, first out; a directory or entry that cannot be read is passed over, and
// no link is ever followed.
void walk(std::vector<fs::path> stack, const DlpPolicyConfig& policy, DlpDiscoveryResult& result) {
  while (!stack.empty()) {
    if (result.scanned_files >= kMaxDiscoveryFiles) {
      result.truncated = true;
      return;
    }
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    if (path_has_symlink_component(dir)) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (result.scanned_files >= kMaxDiscoveryFiles) {
        result.truncated = true;
        return;
      }
      const fs::path entry = dir / it->path().filename();
      struct stat status {};
      if (::lstat(entry.c_str(), &status) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        stack.push_back(entry);
      } else if (S_ISREG(status.st_mode)) {
        scan_file(entry, policy, result);
      }
    }
  }
}

}  // namespace

FileExposure describe_file_exposure(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {"unknown", "unreadable", "restricted"};
  const unsigned mode = status.st_mode;
  const char* exposure = (mode & 0002u) != 0                        ? "broad_write"
                         : (mode & 0004u) != 0 || (mode & 0020u) != 0 ? "broad_read"
                                                                    : "restricted";
  return {"uid:" + std::to_string(status.st_uid) + ":gid:" + std::to_string(status.st_gid),
          "mode:" + octal_mode(mode), exposure};
}

std::string write_discovery_result_json(const DlpDiscoveryResult& result) {
  return json::write_compact(result);
}

ActionResult run_dlp_discovery_scan(const DlpPolicyConfig& policy_in_force, const std::optional<json::Value>& payload) {
  DlpPolicyConfig policy = clone_dlp_policy(policy_in_force);
  std::vector<fs::path> roots;
  if (payload && payload->is_object()) {
    apply_overrides(*payload, policy);
    roots = payload_roots(*payload);
  }
  if (roots.empty()) roots = default_roots();

  DlpDiscoveryResult result;
  walk(std::vector<fs::path>(roots.begin(), roots.end()), policy, result);

  std::string text = write_discovery_result_json(result);
  while (result.findings.size() >= 2 && text.size() > kMaxDiscoveryResultBytes) {
    result.findings.pop_back();
    result.truncated = true;
    text = write_discovery_result_json(result);
  }
  return ActionResult{true, std::move(text)};
}

}  // namespace tarvexo::dlp
