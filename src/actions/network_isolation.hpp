#pragma once
// Cutting the Mac off every network peer but the agent's own control channel, and
// lifting the cut again, through the packet-filter anchor "tarvexo_isolate".
// Blocking: callers on the runtime run it on the blocking pool.
//
// Also the packet-filter pieces the block table shares: the reference of an anchor in
// "/etc/pf.conf", the rule on which addresses may be named, and the `pfctl` runs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "host/action_result.hpp"
#include "foundation/result.hpp"

namespace tarvexo::actions {

inline constexpr std::string_view kIsolationAnchor = "tarvexo_isolate";
inline constexpr std::string_view kIsolationAnchorFile = "/etc/pf.anchors/tarvexo_isolate";
inline constexpr std::string_view kPfConfPath = "/etc/pf.conf";

// The machine's own files, read whole: larger ones are refused unread.
inline constexpr std::uint64_t kMaxPfConfBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxResolvConfBytes = 64 * 1024;

// Control hosts are looked up with this port, as the portal is reached over HTTPS.
inline constexpr std::uint16_t kControlHostPort = 443;

inline constexpr std::string_view kIsolatedText =
    "macOS cihaz pfctl ile ağdan izole edildi; yalnızca Tarvexo kontrol kanalı açık.";
inline constexpr std::string_view kLiftedText = "macOS ağ izolasyonu kaldırıldı; normal ağ trafiği geri yüklendi.";
inline constexpr std::string_view kNoControlAddressText =
    "Tarvexo kontrol IP adresleri çözümlenemediği için izolasyon uygulanamadı.";
inline constexpr std::string_view kAnchorWriteFailedText = "macOS PF izolasyon kuralı yazılamadı (root gerekir).";
inline constexpr std::string_view kAnchorLoadFailedText = "macOS pfctl izolasyon kuralı yüklenemedi.";

// The addresses of one host; empty when the name does not resolve.
using HostResolver = std::function<std::vector<boost::asio::ip::address>(const std::string& host)>;

// What isolation takes from outside: the signalling server URL in use and the name
// lookup (the system resolver with port 443 unless a test hands in its own).
struct IsolationEnvironment {
  std::string signalling_server_url;
  HostResolver resolve;
};
IsolationEnvironment system_isolation_environment();

// Isolates (`on` true) or lifts the isolation (`on` false). `portal_base_url` is the
// portal address the session uses; its host stays reachable while isolated.
ActionResult set_network_isolation(const std::string& portal_base_url, bool on);
ActionResult set_network_isolation_with(const std::string& portal_base_url, bool on,
                                        const IsolationEnvironment& environment);

// The addresses isolation keeps reachable: those of the control hosts and the
// configured resolvers, as address texts.
std::vector<std::string> isolation_kept_addresses(const std::string& portal_base_url,
                                                  const IsolationEnvironment& environment);

// The host of a URL (trimmed; "host:port" without a scheme is read too): scheme,
// path, user information and port dropped, an IPv6 literal without its brackets;
// none for a URL the reader refuses.
std::optional<std::string> host_from_url(std::string_view url);

// The signalling host and the portal host of the service, set at build time.
std::array<std::string_view, 2> built_in_control_hosts();

// Appends `host` unless the list holds it already in any ASCII letter case.
void push_unique_host(std::vector<std::string>& hosts, std::string_view host);

// The control hosts of the portal URL and the signalling server URL, and both
// built-in hosts when there is no other or either of them is named.
std::vector<std::string> control_hosts(std::string_view portal_base_url, std::string_view signalling_server_url);

// Neither unspecified, loopback nor multicast.
bool is_usable_address(const boost::asio::ip::address& address);

// The whole text as an IPv4 or IPv6 address (no brackets, no zone).
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

// The "nameserver" addresses of one resolv.conf text, in order, each once, without
// their scope suffix; unspecified and multicast ones are left out (loopback ones are
// kept: the caller drops them).
std::vector<boost::asio::ip::address> resolv_conf_nameservers(std::string_view text);

// The rules of the isolation anchor, each line ending in "\n".
std::string isolation_anchor_text(const std::vector<std::string>& resolvers,
                                  const std::vector<std::string>& control_addresses);

// Makes "/etc/pf.conf" reference the anchor `name` with its rules in `anchor_file`
// (the path as pf reads it): the anchor line and the load line count as present only
// as whole lines outside a comment; missing ones are appended, the file is rewritten
// and pf reloads it. The error says why the file could not be read or written.
Result<void> ensure_pf_anchor_loaded(std::string_view name, std::string_view anchor_file);

// Replaces a file of the packet filter (pf.conf, an anchor file) whole through
// `write_file_atomic`, so a crash or a full disk never leaves it cut short: an existing
// file keeps its owner and mode, a new one gets 0666 less the umask. The error names
// the path.
Result<void> replace_pf_file(const std::filesystem::path& path, std::string_view text);

// Runs `pfctl` with the arguments, its output discarded; whether it started and
// exited with status 0.
bool run_pfctl(std::vector<std::string> args);

}  // namespace tarvexo::actions
