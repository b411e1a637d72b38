#include "inventory/sca/sca_result.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace tarvexo::inventory::sca {

namespace {

using Frameworks = std::initializer_list<std::string_view>;

constexpr Frameworks kNetwork = {"CIS", "PCI-DSS", "NIST-800-53", "ISO27001", "KVKK"};
constexpr Frameworks kEncryption = {"CIS", "PCI-DSS", "HIPAA", "GDPR", "KVKK", "ISO27001"};
constexpr Frameworks kAuditLogging = {"CIS", "5651", "PCI-DSS", "HIPAA", "NIST-800-53", "KVKK"};
constexpr Frameworks kProtection = {"CIS", "PCI-DSS", "NIST-800-53", "ISO27001"};
constexpr Frameworks kIdentityAccess = {"CIS", "PCI-DSS", "HIPAA", "NIST-800-53", "KVKK"};

struct FrameworkGroup {
  Frameworks words;
  Frameworks frameworks;
};

// Tested in this order; the first group with a word in the id decides.
constexpr std::array kFrameworkGroups = {
    FrameworkGroup{{"firewall", "ssh", "rdp", "smb", "llmnr", "redirects", "rp_filter", "syncookies",
                    "ip_forward", "stealth", "winrm", "bonjour", "wake_network", "bluetooth",
                    "apple_events", "httpd", "nfsd"},
                   kNetwork},
    FrameworkGroup{{"luks", "bitlocker", "filevault"}, kEncryption},
    FrameworkGroup{{"audit", "journald", "ps_", "dmesg"}, kAuditLogging},
    FrameworkGroup{{"av_", "xprotect", "gatekeeper", "defender", "wsh", "autoplay", "safari"},
                   kProtection},
    FrameworkGroup{{"shadow", "passwd", "sudo", "pass_", "umask", "uac", "credential", "lsass",
                    "wdigest", "ntlm", "netbios", "anon", "guest", "screen", "auto_login",
                    "password_hints", "secure_keyboard"},
                   kIdentityAccess},
};

struct SeverityWeight {
  std::string_view severity;
  std::uint32_t weight;
};

constexpr std::array kSeverityWeights = {SeverityWeight{"critical", 15}, SeverityWeight{"high", 10},
                                         SeverityWeight{"medium", 6}};
constexpr std::uint32_t kOtherSeverityWeight = 3;

std::uint32_t severity_weight(std::string_view severity) {
  const auto* found = std::ranges::find(kSeverityWeights, severity, &SeverityWeight::severity);
  return found == kSeverityWeights.end() ? kOtherSeverityWeight : found->weight;
}

}  // namespace

std::vector<std::string> map_check_to_frameworks(std::string_view id) {
  Frameworks chosen = kProtection;
  for (const FrameworkGroup& group : kFrameworkGroups) {
    if (std::ranges::any_of(group.words, [&](std::string_view word) { return id.contains(word); })) {
      chosen = group.frameworks;
      break;
    }
  }
  return {chosen.begin(), chosen.end()};
}

std::uint8_t compute_sca_score(const std::vector<ScaCheckResult>& rows) {
  std::uint32_t total = 0;
  std::uint32_t earned = 0;
  for (const ScaCheckResult& row : rows) {
    const std::uint32_t weight = severity_weight(row.severity);
    total += weight;
    if (row.status == "pass") {
      earned += weight;
    } else if (row.status == "warn") {
      earned += weight / 2;
    }
  }
  if (total == 0) return 100;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(100, earned * 100 / total));
}

}  // namespace tarvexo::inventory::sca
