#pragma once
// What a DLP policy changes on the Mac itself: the USB note, the block of cloud
// storage domains in /etc/hosts, and the policy files that make Chrome, Edge and
// Brave install the DLP browser extension.
//
// The hosts file, the extension files and dlp-policy.json are written under the one
// mutex of `DlpHostFiles`, which the DLP service owns. Each run holds a ticket taken
// when its policy was put in force; a step whose ticket is older than that of the same
// step already finished changes nothing, so a late run (the serial worker's) never
// writes back an older policy over a newer one (a dlp_enforce task's).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dlp/dlp_policy.hpp"
#include "foundation/result.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::dlp {

inline constexpr std::string_view kHostsBlockStart = "# TARVEXO-DLP-CLOUD-START";
inline constexpr std::string_view kHostsBlockEnd = "# TARVEXO-DLP-CLOUD-END";
// Domains written into the block; more are counted but left out.
inline constexpr std::size_t kMaxHostsBlockDomains = 100;
inline constexpr std::size_t kMinBlockedDomainBytes = 4;
inline constexpr std::size_t kMaxBlockedDomainBytes = 120;
// Large blocklists make hosts files of a few megabytes; far more is not a hosts file.
inline constexpr std::uint64_t kMaxHostsFileBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kExtensionIdLength = 32;
inline constexpr std::size_t kMinExtensionUpdateUrlBytes = 8;
inline constexpr std::size_t kMaxExtensionUpdateUrlBytes = 300;
inline constexpr std::size_t kMinLocalExtensionUpdateUrlBytes = 16;

inline constexpr std::string_view kHostsLinkRefused =
    "Hosts dosyası üzerinde sembolik bağlantı reddedildi.";
inline constexpr std::string_view kHostsUpdateFailedPrefix = "Hosts dosyası güncellenemedi: ";

// The External Extensions folders of the three browsers, in this order.
inline constexpr std::string_view kBrowserExtensionFolders[] = {
    "/Library/Application Support/Google/Chrome/External Extensions",
    "/Library/Application Support/Microsoft Edge/External Extensions",
    "/Library/Application Support/BraveSoftware/Brave-Browser/External Extensions",
};

// Where the host steps find the machine: the system root and the operating system's
// own root links (on macOS /etc leads into /private/etc).
struct HostLayout {
  std::filesystem::path root;
  std::span<const platform::RootLink> root_links;
};
HostLayout current_host_layout();

// Orders host-enforcement runs by the moment their policy was put in force.
using HostEnforcementTicket = std::uint64_t;

// Serialises every write of the hosts file, the extension files and dlp-policy.json,
// and remembers the newest ticket of each step that ran.
// Lock order: `mutex` is taken after the policy store's lock is released, never with it.
struct DlpHostFiles {
  std::mutex mutex;
  std::atomic<HostEnforcementTicket> last_ticket{0};
  // Guarded by `mutex`.
  HostEnforcementTicket hosts_done = 0;
  HostEnforcementTicket extension_done = 0;
};

HostEnforcementTicket take_host_enforcement_ticket(DlpHostFiles& files);

// "USB kontrol kuralı kaydedildi (mod=...; ...)." with the trimmed, lower-cased
// `usb_mode` ("allow" while the policy is off). This platform has no USB driver
// lock, so nothing on the machine changes and the step never fails.
Result<std::string> record_usb_control_rule(const DlpPolicyConfig& policy);

// The names the hosts block never takes, whatever the policy says (build settings):
// the agent's own service domain with everything under it and its three hosts, and
// infrastructure the Mac needs; hosts under the update-service domain are refused
// too, hosts under the other infrastructure names are not.
struct RefusedDomainNames {
  std::string service_domain;
  std::vector<std::string> service_hosts;
  std::vector<std::string> infrastructure_hosts;
  std::string os_update_domain;
};
const RefusedDomainNames& refused_domain_names();

// The domain an entry blocks (trimmed, "*." prefixes removed, lower case), or none
// when the entry is not a plain domain name or names the agent's own service, a
// loopback name or infrastructure the Mac needs.
std::optional<std::string> normalize_blocked_domain(std::string_view entry);

// The hosts text with every earlier block removed and, when an entry is accepted,
// one block of the first 100 accepted domains at the end, after one empty line;
// "\n" line ends, one final line break. A start marker without an end marker after
// it is refused: every line after it would otherwise be lost.
Result<std::string> rewrite_hosts_block_section(std::string_view current,
                                                std::span<const std::string> entries);

// The domains the hosts block holds for the policy: none while it is off.
std::vector<std::string> enforced_cloud_domains(const DlpPolicyConfig& policy);

// Brings the block of /etc/hosts in line with `entries`: the number of accepted
// entries (all of them, also beyond the 100 written), or a Turkish failure text. The
// file is replaced through a temporary file beside it, keeping its mode and owner,
// and only when its text changes; one that is not UTF-8 text is left untouched.
Result<std::size_t> apply_hosts_cloud_block(std::span<const std::string> entries,
                                            const HostLayout& layout, DlpHostFiles& files,
                                            HostEnforcementTicket ticket);

// After trimming: 32 letters "a" to "p".
bool is_valid_extension_id(std::string_view id);

// The policy asks for the extension: on, browser or AI protection on, a token, a
// valid identifier and a usable update address.
bool is_extension_deployment_due(const DlpPolicyConfig& policy);

// Writes "{id}.json" into the folder of every installed browser when deployment is
// due, removes it otherwise; "macOS tarayıcı eklenti politikası güncellendi (N
// tarayıcı)." with the browsers written or cleaned. Never fails.
Result<std::string> deploy_browser_extension_policy(const DlpPolicyConfig& policy,
                                                    const HostLayout& layout, DlpHostFiles& files,
                                                    HostEnforcementTicket ticket);

// One run of the serial worker a policy change queues: the USB note and the hosts
// block when `hosts`, the extension files when `extension`. Outcomes are dropped.
void run_dlp_host_enforcement(const DlpPolicyConfig& policy, bool hosts, bool extension,
                              const HostLayout& layout, DlpHostFiles& files, HostEnforcementTicket ticket);

}  // namespace tarvexo::dlp
