#include "inventory/system_status.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include "foundation/encoding.hpp"
#include "foundation/environment.hpp"
#include "foundation/stable_sort.hpp"
#include "foundation/text.hpp"
#include "foundation/unix_time.hpp"
#include "inventory/probe_runner.hpp"
#include "inventory/usage_figures.hpp"

namespace tarvexo::inventory {
namespace {

std::string cut_text(std::string_view raw, std::size_t max_chars) {
  const std::string text = decode_utf8_lossy(raw);
  return std::string(truncate_scalars(text, max_chars));
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// ---- processes ----

template <class Key>
std::vector<ProcessUsage> sorted_descending(std::vector<ProcessUsage> rows, Key key) {
  stable_sort_by(rows, std::greater<>{}, key);
  return rows;
}

// ---- volumes ----

// Mounts of containers, packages and the system's runtime trees are not user volumes;
// they are matched anywhere in the mount point.
constexpr std::array<std::string_view, 6> kSkippedMountParts = {"/docker/", "/snap/", "/var/lib/",
                                                                 "/run/", "/proc", "/sys"};

double gigabytes_one_decimal(std::uint64_t bytes) {
  return round_one_decimal(static_cast<double>(bytes) / static_cast<double>(kBytesPerGb));
}

std::uint32_t whole_gigabytes(std::uint64_t bytes) { return saturate_u32(bytes / kBytesPerGb); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                          : a + b;
}

struct PrimaryCandidate {
  std::uint8_t used_pct = 0;
  std::uint64_t available_bytes = 0;
};

void compete(std::optional<PrimaryCandidate>& winner, PrimaryCandidate candidate) {
  if (!winner || candidate.used_pct > winner->used_pct) winner = candidate;
}

// ---- adapters ----

bool is_kept_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    const bool loopback = bytes[0] == 127;
    const bool unspecified = address.to_v4().to_uint() == 0;
    const bool link_local = bytes[0] == 169 && bytes[1] == 254;
    return !loopback && !unspecified && !link_local;
  }
  const auto v6 = address.to_v6();
  const auto bytes = v6.to_bytes();
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  return !v6.is_unspecified() && !v6.is_loopback() && !link_local;
}

// An all-zero hardware address is no address.
std::optional<std::string> mac_text(const std::array<std::uint8_t, 6>& mac) {
  if (std::ranges::all_of(mac, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return mac_address_text(mac);
}

// ---- lsof ----

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  constexpr std::string_view kBlank = " \t\v\f\r";
  std::size_t at = 0;
  while ((at = line.find_first_not_of(kBlank, at)) != std::string_view::npos) {
    auto end = line.find_first_of(kBlank, at);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

std::optional<ListeningPort> lsof_row(std::string_view line, std::string_view proto) {
  const auto fields = split_fields(line);
  if (fields.size() < kMinLsofFields) return std::nullopt;
  const auto socket = std::find_if(fields.rbegin(), fields.rend(),
                                   [](std::string_view f) { return f.contains(':'); });
  if (socket == fields.rend()) return std::nullopt;
  const std::string_view name = *socket;
  const auto colon = name.rfind(':');
  const auto port = parse_unsigned_decimal<std::uint16_t>(name.substr(colon + 1));
  if (!port) return std::nullopt;

  std::string address;
  for (const char c : name.substr(0, colon)) {
    if (c == '*') {
      address += "0.0.0.0";
    } else {
      address += c;
    }
  }
  std::string_view bare = address;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);

  ListeningPort row;
  row.proto = std::string(proto);
  row.addr = non_empty(cut_text(trim(bare), kMaxPortAddressChars));
  row.proc = non_empty(cut_text(trim(fields[0]), kMaxStatusTextChars));
  row.pid = parse_unsigned_decimal<std::uint32_t>(fields[1]);
  row.port = *port;
  return row;
}

void order_by_port_and_cut(std::vector<ListeningPort>& rows) {
  stable_sort_by(rows, std::less<>{}, &ListeningPort::port);
  if (rows.size() > kMaxOpenPorts) rows.resize(kMaxOpenPorts);
}

// ---- collection ----


std::vector<ListeningPort> listening_ports(const std::vector<std::string>& argv,
                                           std::string_view proto) {
  const ProbeOutput output = run_probe(argv);
  if (!output.succeeded()) return {};
  return parse_lsof_listeners(decode_utf8_lossy(output.stdout_bytes), proto);
}

}  // namespace

std::vector<ProcessUsage> process_usage_rows(const std::vector<platform::ProcessInfo>& processes,
                                             std::size_t processor_count,
                                             std::uint64_t elapsed_ms) {
  std::vector<ProcessUsage> rows;
  rows.reserve(processes.size());
  for (const auto& process : processes) {
    rows.push_back(ProcessUsage{
        .name = cut_text(process.name, kMaxStatusTextChars),
        .pid = process.pid,
        .cpu_pct = machine_cpu_share(process.cpu_pct, processor_count),
        .mem_mb = mebibytes(process.rss_bytes),
        .disk_kb_s = disk_rate_kib_s(process.read_bytes, process.written_bytes, elapsed_ms),
    });
  }
  return rows;
}

std::vector<ProcessUsage> choose_top_processes(const std::vector<ProcessUsage>& rows) {
  std::vector<ProcessUsage> chosen;
  std::set<std::uint32_t> chosen_pids;
  auto add = [&](const std::vector<ProcessUsage>& ordered, std::size_t limit) {
    for (std::size_t i = 0; i < ordered.size() && i < limit && chosen.size() < kMaxTopProcesses;
         ++i) {
      if (chosen_pids.insert(ordered[i].pid).second) chosen.push_back(ordered[i]);
    }
  };
  add(sorted_descending(rows, &ProcessUsage::cpu_pct), kTopProcessesByCpu);
  add(sorted_descending(rows, [](const ProcessUsage& r) { return r.disk_kb_s.value_or(0); }),
      kTopProcessesByDisk);
  add(sorted_descending(rows, &ProcessUsage::mem_mb), rows.size());
  stable_sort_by(chosen, [](const ProcessUsage& a, const ProcessUsage& b) {
    if (a.cpu_pct != b.cpu_pct) return a.cpu_pct > b.cpu_pct;
    return a.mem_mb > b.mem_mb;
  });
  return chosen;
}

VolumeSummary summarize_volumes(const std::vector<platform::VolumeInfo>& volumes) {
  VolumeSummary summary;
  std::set<std::string> counted_names;
  std::uint64_t total_sum = 0;
  std::optional<PrimaryCandidate> first_class;
  std::optional<PrimaryCandidate> second_class;
  for (const auto& volume : volumes) {
    if (volume.total_bytes < kMinStatusVolumeBytes) continue;
    const std::string mount = decode_utf8_lossy(volume.mount_point.native());
    if (std::ranges::any_of(kSkippedMountParts,
                            [&](std::string_view part) { return mount.contains(part); })) {
      continue;
    }
    if (!counted_names.insert(volume.name).second) continue;

    total_sum = saturating_add(total_sum, volume.total_bytes);
    const std::uint64_t used =
        volume.available_bytes > volume.total_bytes ? 0 : volume.total_bytes - volume.available_bytes;
    const std::uint8_t used_pct = share_percent(used, volume.total_bytes).value_or(0);
    const PrimaryCandidate candidate{used_pct, volume.available_bytes};
    if (volume.total_bytes >= kPrimaryVolumeFirstClassBytes) {
      compete(first_class, candidate);
    } else if (volume.total_bytes >= kPrimaryVolumeSecondClassBytes) {
      compete(second_class, candidate);
    }
    if (summary.disks.size() < kMaxStatusDisks) {
      summary.disks.push_back(DiskStatus{
          .mount = std::string(truncate_scalars(mount, kMaxStatusTextChars)),
          .fs = non_empty(cut_text(trim(decode_utf8_lossy(volume.fs_type)), kMaxFsTypeChars)),
          .total_gb = gigabytes_one_decimal(volume.total_bytes),
          .free_gb = gigabytes_one_decimal(volume.available_bytes),
          .used_pct = used_pct,
      });
    }
  }
  if (total_sum > 0) summary.disk_total_gb = whole_gigabytes(total_sum);
  if (const auto& primary = first_class ? first_class : second_class) {
    summary.disk_pct = primary->used_pct;
    summary.disk_free_gb = whole_gigabytes(primary->available_bytes);
  }
  return summary;
}

AdapterSummary summarize_adapters(const std::vector<platform::InterfaceInfo>& interfaces) {
  AdapterSummary summary;
  for (const auto& interface : interfaces) {
    if (summary.adapters.size() >= kMaxStatusAdapters) break;
    AdapterStatus row{.name = cut_text(interface.name, kMaxAdapterNameChars),
                      .mac = mac_text(interface.mac),
                      .ips = {}};
    for (const auto& address : interface.addresses) {
      if (row.ips.size() >= kMaxAdapterAddresses) break;
      if (!is_kept_address(address)) continue;
      row.ips.push_back(address.to_string());
      if (!summary.local_ip && address.is_v4()) summary.local_ip = row.ips.back();
    }
    if (!row.ips.empty()) summary.adapters.push_back(std::move(row));
  }
  return summary;
}

std::optional<std::string> logged_in_user(const std::optional<std::string>& sudo_user,
                                          const std::optional<std::string>& user) {
  const auto& chosen = sudo_user && is_valid_utf8(*sudo_user) ? sudo_user : user;
  if (!chosen || !is_valid_utf8(*chosen)) return std::nullopt;
  return non_empty(std::string(truncate_scalars(trim(*chosen), kMaxStatusTextChars)));
}

std::optional<std::uint64_t> uptime_secs(std::int64_t now_secs,
                                         std::optional<std::int64_t> boot_time_secs) {
  if (!boot_time_secs) return std::nullopt;
  if (now_secs <= *boot_time_secs) return 0;
  // Both are non-negative in practice; the difference is taken in the wider type.
  return static_cast<std::uint64_t>(now_secs) - static_cast<std::uint64_t>(*boot_time_secs);
}

std::vector<ListeningPort> merge_open_ports(std::vector<ListeningPort> tcp,
                                            std::vector<ListeningPort> udp) {
  std::vector<ListeningPort> ports = std::move(tcp);
  ports.insert(ports.end(), std::make_move_iterator(udp.begin()), std::make_move_iterator(udp.end()));
  order_by_port_and_cut(ports);
  return ports;
}

std::vector<ListeningPort> parse_lsof_listeners(std::string_view output, std::string_view proto) {
  std::vector<ListeningPort> rows;
  std::set<std::pair<std::uint16_t, std::optional<std::uint32_t>>> produced;
  bool header = true;
  std::size_t at = 0;
  while (at < output.size()) {
    auto end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::exchange(header, false)) continue;
    auto row = lsof_row(line, proto);
    if (!row || !produced.emplace(row->port, row->pid).second) continue;
    rows.push_back(std::move(*row));
  }
  order_by_port_and_cut(rows);
  return rows;
}

SystemStatus status_from_snapshot(const StatusSnapshot& snapshot) {
  SystemStatus status;
  status.uptime_secs = uptime_secs(snapshot.now_secs, snapshot.boot_time_secs);
  if (!snapshot.processors.empty()) {
    status.cpu_pct = whole_percent(snapshot.global_cpu_pct);
    status.cpu_model =
        non_empty(cut_text(trim(decode_utf8_lossy(snapshot.processors.front().brand)),
                           kMaxStatusTextChars));
  }
  status.ram_pct = share_percent(snapshot.memory.used_bytes, snapshot.memory.total_bytes);
  if (snapshot.memory.total_bytes > 0) status.ram_total_mb = mebibytes(snapshot.memory.total_bytes);

  VolumeSummary volumes = summarize_volumes(snapshot.volumes);
  status.disks = std::move(volumes.disks);
  status.disk_pct = volumes.disk_pct;
  status.disk_free_gb = volumes.disk_free_gb;
  status.disk_total_gb = volumes.disk_total_gb;

  AdapterSummary adapters = summarize_adapters(snapshot.interfaces);
  status.adapters = std::move(adapters.adapters);
  status.local_ip = std::move(adapters.local_ip);

  status.logged_in_user = logged_in_user(snapshot.sudo_user, snapshot.user);
  status.open_ports = merge_open_ports(snapshot.tcp_ports, snapshot.udp_ports);
  status.top_procs = choose_top_processes(
      process_usage_rows(snapshot.processes, snapshot.processors.size(), snapshot.elapsed_ms));
  return status;
}

SystemStatus collect_system_status() {
  StatusSnapshot snapshot;
  platform::SystemInfo info = platform::make_system_info();
  platform::refresh_processors(info);
  platform::refresh_processes(info);
  platform::refresh_memory(info);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kStatusSampleWindow);
  platform::refresh_processors(info);
  platform::refresh_memory(info);
  platform::refresh_processes(info);
  snapshot.elapsed_ms = elapsed_millis(t0, std::chrono::steady_clock::now());

  snapshot.processors = std::move(info.processors);
  snapshot.global_cpu_pct = info.global_cpu_pct;
  snapshot.memory = info.memory;
  snapshot.processes = std::move(info.processes);
  snapshot.volumes = platform::list_volumes();
  snapshot.interfaces = platform::list_interfaces();
  snapshot.now_secs = unix_time_now_secs();
  snapshot.boot_time_secs = platform::boot_time_secs();
  snapshot.sudo_user = environment_value("SUDO_USER");
  snapshot.user = environment_value("USER");
  snapshot.tcp_ports = listening_ports({"lsof", "-iTCP", "-sTCP:LISTEN", "-nP"}, "tcp");
  snapshot.udp_ports = listening_ports({"lsof", "-iUDP", "-nP"}, "udp");
  return status_from_snapshot(snapshot);
}

}  // namespace tarvexo::inventory
