#pragma once
// The status snapshot of the machine that every full report carries: load, memory,
// uptime, volumes, adapters, busiest processes, the user and the listening ports.
// Each row record is written into the report as its own object (keys sorted, absent
// members left out).

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/json.hpp"

namespace tarvexo::inventory {

inline constexpr std::size_t kMaxStatusDisks = 16;
inline constexpr std::size_t kMaxStatusAdapters = 16;
inline constexpr std::size_t kMaxAdapterAddresses = 8;
inline constexpr std::size_t kMaxOpenPorts = 200;
inline constexpr std::size_t kMaxTopProcesses = 60;

struct DiskStatus {
  std::string mount;
  std::optional<std::string> fs;
  double total_gb = 0;
  double free_gb = 0;
  std::uint8_t used_pct = 0;

  static constexpr auto json_fields() {
    using D = DiskStatus;
    return std::tuple{json::required("mount", &D::mount), json::omit_absent("fs", &D::fs),
                      json::required("total_gb", &D::total_gb),
                      json::required("free_gb", &D::free_gb),
                      json::required("used_pct", &D::used_pct)};
  }
  bool operator==(const DiskStatus&) const = default;
};

struct AdapterStatus {
  std::string name;
  // Six upper-case hexadecimal pairs joined by ":"; absent for an all-zero address.
  std::optional<std::string> mac;
  std::vector<std::string> ips;

  static constexpr auto json_fields() {
    using A = AdapterStatus;
    return std::tuple{json::required("name", &A::name), json::omit_absent("mac", &A::mac),
                      json::required("ips", &A::ips)};
  }
  bool operator==(const AdapterStatus&) const = default;
};

struct ListeningPort {
  // "tcp" or "udp".
  std::string proto;
  std::optional<std::string> addr;
  std::optional<std::string> proc;
  std::optional<std::uint32_t> pid;
  std::uint16_t port = 0;

  static constexpr auto json_fields() {
    using P = ListeningPort;
    return std::tuple{json::required("proto", &P::proto), json::omit_absent("addr", &P::addr),
                      json::omit_absent("proc", &P::proc), json::omit_absent("pid", &P::pid),
                      json::required("port", &P::port)};
  }
  bool operator==(const ListeningPort&) const = default;
};

struct ServiceStatus {
  std::string name;
  std::string label;
  std::string status;

  static constexpr auto json_fields() {
    using S = ServiceStatus;
    return std::tuple{json::required("name", &S::name), json::required("label", &S::label),
                      json::required("status", &S::status)};
  }
  bool operator==(const ServiceStatus&) const = default;
};

struct ProcessUsage {
  std::string name;
  std::uint32_t pid = 0;
  // Share of the whole machine in percent, one decimal place.
  double cpu_pct = 0;
  std::uint32_t mem_mb = 0;
  std::optional<std::uint32_t> disk_kb_s;

  static constexpr auto json_fields() {
    using P = ProcessUsage;
    return std::tuple{json::required("name", &P::name), json::required("pid", &P::pid),
                      json::required("cpu_pct", &P::cpu_pct), json::required("mem_mb", &P::mem_mb),
                      json::omit_absent("disk_kb_s", &P::disk_kb_s)};
  }
  bool operator==(const ProcessUsage&) const = default;
};

// One snapshot. Whatever could not be measured is absent (the report writes null).
struct SystemStatus {
  // Seconds since boot; the collector always measures it.
  std::optional<std::uint64_t> uptime_secs;
  std::optional<std::uint8_t> cpu_pct;
  std::optional<std::string> cpu_model;
  std::optional<std::uint8_t> ram_pct;
  std::optional<std::uint32_t> ram_total_mb;
  std::optional<std::uint8_t> disk_pct;
  std::optional<std::uint32_t> disk_free_gb;
  std::optional<std::uint32_t> disk_total_gb;
  std::optional<std::string> logged_in_user;
  std::optional<std::string> local_ip;
  std::vector<DiskStatus> disks;
  std::vector<AdapterStatus> adapters;
  std::vector<ListeningPort> open_ports;
  // This platform reports no service rows.
  std::vector<ServiceStatus> services;
  std::vector<ProcessUsage> top_procs;
  bool operator==(const SystemStatus&) const = default;
};

// Takes one snapshot. Blocking. The measurements are not built yet: the snapshot is
// empty, every value absent.
SystemStatus collect_system_status();

}  // namespace tarvexo::inventory
