#include "dlp/dlp_host_enforcement.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <ranges>
#include <system_error>

#include "host/files.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHostsPath = "/etc/hosts";
// Mode of a hosts file the agent creates: every program resolving names reads it.
constexpr mode_t kNewHostsFileMode = 0644;
// The browsers read the extension files as the user.
constexpr mode_t kExtensionFileMode = 0644;

// Takes the step's turn: false when a newer run already finished the same step.
bool claim_step(HostEnforcementTicket& done, HostEnforcementTicket ticket) {
  if (ticket < done) return false;
  done = ticket;
  return true;
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  for (auto part : std::views::split(text, ',')) {
    std::string name = ascii_lowercase(trim(std::string_view(part.begin(), part.end())));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

bool is_ipv4_address(std::string_view name) {
  std::size_t parts = 0;
  for (auto part_range : std::views::split(name, '.')) {
    const std::string_view part(part_range.begin(), part_range.end());
    if (++parts > 4 || part.empty() || part.size() > 3) return false;
    if (!std::ranges::all_of(part, is_ascii_digit)) return false;
    if (part.size() > 1 && part.front() == '0') return false;
    if (*parse_unsigned_decimal<unsigned>(part) > 255) return false;
  }
  return parts == 4;
}

bool is_ipv6_address(const std::string& name) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, name.c_str(), &address) == 1;
}

bool labels_are_plain(std::string_view name) {
  for (auto label_range : std::views::split(name, '.')) {
    const std::string_view label(label_range.begin(), label_range.end());
    if (label.empty()) return false;
    const bool plain = std::ranges::all_of(label, [](char c) {
      return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-';
    });
    if (!plain) return false;
  }
  return true;
}

bool is_under(std::string_view name, std::string_view domain) {
  return !domain.empty() && name.size() > domain.size() + 1 && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

bool is_refused_name(std::string_view name) {
  const RefusedDomainNames& refused = refused_domain_names();
  if (name == "localhost" || name == "localhost.localdomain") return true;
  if (name == refused.service_domain || name == refused.os_update_domain) return true;
  if (std::ranges::find(refused.service_hosts, name) != refused.service_hosts.end()) return true;
  if (std::ranges::find(refused.infrastructure_hosts, name) != refused.infrastructure_hosts.end()) {
    return true;
  }
  return is_under(name, refused.service_domain) || is_under(name, refused.os_update_domain);
}

std::vector<std::string> accepted_domains(std::span<const std::string> entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    if (auto domain = normalize_blocked_domain(entry)) out.push_back(std::move(*domain));
  }
  return out;
}

// The lines of the text outside every block, "\r" line ends removed; an error when a
// block is still open at the end.
Result<std::vector<std::string_view>> lines_outside_blocks(std::string_view text) {
  std::vector<std::string_view> kept;
  bool inside = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view marker = trim(line);
    if (marker == kHostsBlockStart) {
      inside = true;
    } else if (marker == kHostsBlockEnd) {
      inside = false;
    } else if (!inside) {
      kept.push_back(line);
    }
  }
  if (inside) return fail("block start marker without an end marker");
  return kept;
}

fs::path under_root(const HostLayout& layout, std::string_view absolute) {
  return layout.root / fs::path(absolute).relative_path();
}

bool links_on_path(const HostLayout& layout, const fs::path& path) {
  return path_has_symlink_component(path, layout.root_links, layout.root);
}

Result<std::size_t> hosts_failure(std::string_view detail) {
  return fail(std::string(kHostsUpdateFailedPrefix) + std::string(detail));
}

// The rewritten file keeps its mode and owner; a new file is world-readable.
constexpr AtomicWriteOptions kHostsWriteOptions{
    .create_directories = false, .mode = kNewHostsFileMode, .keep_target_mode_and_owner = true};

std::string extension_file_text(std::string_view update_url) {
  return json::dump_pretty(json::Value{{"external_update_url", std::string(update_url)}});
}

bool write_extension_file(const HostLayout& layout, const fs::path& folder,
                          const fs::path& file, std::string_view text) {
  std::error_code error;
  if (!fs::is_directory(folder.parent_path(), error)) return false;
  // Checked before the folder is made, so nothing is created through a link.
  if (links_on_path(layout, file)) return false;
  fs::create_directories(folder, error);
  if (error) return false;
  AtomicWriteOptions options{.create_directories = false, .mode = kExtensionFileMode};
  return write_file_atomic(file, text, options).has_value();
}

bool remove_extension_file(const HostLayout& layout, const fs::path& file) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) return false;
  if (links_on_path(layout, file)) return false;
  return ::unlink(file.c_str()) == 0;
}

}  // namespace

HostLayout current_host_layout() { return {platform::system_root(), platform::os_root_links()}; }

HostEnforcementTicket take_host_enforcement_ticket(DlpHostFiles& files) { return ++files.last_ticket; }

// A table of build settings: no thread outlives the service that runs the host steps.
const RefusedDomainNames& refused_domain_names() {
  static const RefusedDomainNames names{
      .service_domain = ascii_lowercase(TARVEXO_DLP_SERVICE_DOMAIN),
      .service_hosts = split_list(TARVEXO_DLP_SERVICE_HOSTS),
      .infrastructure_hosts = split_list(TARVEXO_DLP_INFRASTRUCTURE_HOSTS),
      .os_update_domain = ascii_lowercase(TARVEXO_DLP_OS_UPDATE_DOMAIN),
  };
  return names;
}

Result<std::string> record_usb_control_rule(const DlpPolicyConfig& policy) {
  const std::string mode = policy.enabled ? ascii_lowercase(trim(policy.usb_mode)) : "allow";
  return "USB kontrol kuralı kaydedildi (mod=" + mode +
         "; donanım sürücü kilidi bu OS'te yalnızca Windows/Linux).";
}

std::optional<std::string> normalize_blocked_domain(std::string_view entry) {
  std::string_view name = trim(entry);
  while (name.starts_with("*.")) name.remove_prefix(2);
  if (name.empty()) return std::nullopt;
  std::string domain = ascii_lowercase(name);
  if (domain.size() < kMinBlockedDomainBytes || domain.size() > kMaxBlockedDomainBytes) {
    return std::nullopt;
  }
  if (domain.find('.') == std::string::npos) return std::nullopt;
  if (is_ipv4_address(domain) || is_ipv6_address(domain)) return std::nullopt;
  if (!labels_are_plain(domain) || is_refused_name(domain)) return std::nullopt;
  return domain;
}

Result<std::string> rewrite_hosts_block_section(std::string_view current,
                                                std::span<const std::string> entries) {
  auto kept = lines_outside_blocks(current);
  if (!kept) return fail(std::move(kept.error()));
  while (!kept->empty() && kept->back().empty()) kept->pop_back();

  std::vector<std::string> lines(kept->begin(), kept->end());
  const std::vector<std::string> domains = accepted_domains(entries);
  if (!domains.empty()) {
    if (!lines.empty()) lines.emplace_back();
    lines.emplace_back(kHostsBlockStart);
    for (const std::string& domain : domains | std::views::take(kMaxHostsBlockDomains)) {
      lines.push_back("0.0.0.0 " + domain);
      if (!domain.starts_with("www.")) lines.push_back("0.0.0.0 www." + domain);
    }
    lines.emplace_back(kHostsBlockEnd);
  }
  std::string text = join_text(lines, "\n");
  if (!text.empty()) text += '\n';
  return text;
}

std::vector<std::string> enforced_cloud_domains(const DlpPolicyConfig& policy) {
  return policy.enabled ? policy.blocked_cloud_domains : std::vector<std::string>{};
}

Result<std::size_t> apply_hosts_cloud_block(std::span<const std::string> entries,
                                            const HostLayout& layout, DlpHostFiles& files,
                                            HostEnforcementTicket ticket) {
  const fs::path hosts = under_root(layout, kHostsPath);
  if (links_on_path(layout, hosts)) return fail(std::string(kHostsLinkRefused));
  // Written where the file really is, so the temporary file sits beside it.
  const fs::path resolved = platform::resolve_os_root_links(hosts, layout.root_links, layout.root);
  const std::size_t count = accepted_domains(entries).size();

  std::lock_guard lock(files.mutex);
  if (!claim_step(files.hosts_done, ticket)) return count;
  auto current = read_file_if_present(resolved, kMaxHostsFileBytes);
  if (!current) return hosts_failure(current.error().message);
  const std::string text = current->value_or(std::string());
  if (!is_valid_utf8(text)) return hosts_failure("not UTF-8 text");
  auto rewritten = rewrite_hosts_block_section(text, entries);
  if (!rewritten) return hosts_failure(rewritten.error().message);
  if (*rewritten == text) return count;
  if (auto written = write_file_atomic(resolved, *rewritten, kHostsWriteOptions);
      !written) {
    return hosts_failure(written.error().message);
  }
  return count;
}

bool is_valid_extension_id(std::string_view id) {
  const std::string_view trimmed = trim(id);
  return trimmed.size() == kExtensionIdLength &&
         std::ranges::all_of(trimmed, [](char c) { return c >= 'a' && c <= 'p'; });
}

namespace {

bool is_usable_update_url(std::string_view url) {
  const bool remote = url.starts_with("https://");
  const bool local = url.size() >= kMinLocalExtensionUpdateUrlBytes &&
                     (url.starts_with("http://127.0.0.1") || url.starts_with("http://localhost"));
  if (url.size() < kMinExtensionUpdateUrlBytes || url.size() > kMaxExtensionUpdateUrlBytes) {
    return false;
  }
  if (!remote && !local) return false;
  // The address is written into a file the browser reads; nothing that could end it
  // or smuggle a second value.
  constexpr std::string_view kRefused = " \"';<>\\";
  return std::ranges::none_of(url, [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || kRefused.find(c) != std::string_view::npos;
  });
}

}  // namespace

bool is_extension_deployment_due(const DlpPolicyConfig& policy) {
  return policy.enabled && (policy.browser_dlp_enabled || policy.ai_governance_enabled) &&
         !policy.browser_dlp_token.empty() && is_valid_extension_id(policy.extension_id) &&
         is_usable_update_url(trim(policy.extension_update_url));
}

Result<std::string> deploy_browser_extension_policy(const DlpPolicyConfig& policy,
                                                    const HostLayout& layout, DlpHostFiles& files,
                                                    HostEnforcementTicket ticket) {
  const bool due = is_extension_deployment_due(policy);
  const std::string id(trim(policy.extension_id));
  std::size_t browsers = 0;
  if (is_valid_extension_id(id)) {
    const std::string text = extension_file_text(trim(policy.extension_update_url));
    std::lock_guard lock(files.mutex);
    if (claim_step(files.extension_done, ticket)) {
      for (std::string_view folder_path : kBrowserExtensionFolders) {
        const fs::path folder = under_root(layout, folder_path);
        const fs::path file = folder / (id + ".json");
        const bool done = due ? write_extension_file(layout, folder, file, text)
                              : remove_extension_file(layout, file);
        if (done) ++browsers;
      }
    }
  }
  return "macOS tarayıcı eklenti politikası güncellendi (" + std::to_string(browsers) +
         " tarayıcı).";
}

void run_dlp_host_enforcement(const DlpPolicyConfig& policy, bool hosts, bool extension,
                              const HostLayout& layout, DlpHostFiles& files, HostEnforcementTicket ticket) {
  // Nobody waits on the worker for the outcome; the dlp_enforce task runs the same
  // steps and reports them.
  if (hosts) {
    (void)record_usb_control_rule(policy);
    (void)apply_hosts_cloud_block(enforced_cloud_domains(policy), layout, files, ticket);
  }
  if (extension) (void)deploy_browser_extension_policy(policy, layout, files, ticket);
}

}  // namespace tarvexo::dlp
