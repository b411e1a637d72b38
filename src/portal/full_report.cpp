#include "portal/full_report.hpp"

#include "host/machine_settings.hpp"
#include "portal/quick_report.hpp"

namespace tarvexo::portal {
namespace {

namespace inv = inventory;

template <class T>
void put_or_null(json::Value& object, std::string_view key, const std::optional<T>& value) {
  object[std::string(key)] = value ? json::to_json(*value) : json::Value(nullptr);
}

template <class T>
void put_if_present(json::Value& object, std::string_view key, const std::optional<T>& value) {
  if (value) object[std::string(key)] = json::to_json(*value);
}

template <class List>
void put_if_not_empty(json::Value& object, std::string_view key, const List& list) {
  if (!list.empty()) object[std::string(key)] = json::to_json(list);
}

json::Value network_object(const inv::SystemStatus& status,
                           const std::optional<inv::MacInventory>& inventory) {
  json::Value network = json::Value::object();
  network["adapters"] = json::to_json(status.adapters);
  if (inventory) put_if_present(network, "domain_joined", inventory->domain_joined);
  return network;
}

void put_status(json::Value& report, const inv::SystemStatus& status) {
  put_or_null(report, "cpu_model", status.cpu_model);
  put_or_null(report, "cpu_pct", status.cpu_pct);
  put_or_null(report, "disk_free_gb", status.disk_free_gb);
  put_or_null(report, "disk_pct", status.disk_pct);
  put_or_null(report, "disk_total_gb", status.disk_total_gb);
  put_or_null(report, "local_ip", status.local_ip);
  put_or_null(report, "logged_in_user", status.logged_in_user);
  put_or_null(report, "ram_pct", status.ram_pct);
  put_or_null(report, "ram_total_mb", status.ram_total_mb);
  put_or_null(report, "uptime_secs", status.uptime_secs);
  report["disks"] = json::to_json(status.disks);
  report["open_ports"] = json::to_json(status.open_ports);
  report["services"] = json::to_json(status.services);
  report["top_procs"] = json::to_json(status.top_procs);
}

json::Value extended_inventory_object(const inv::SecuritySnapshot& snapshot) {
  json::Value out = json::Value::object();
  out["local_users"] = json::to_json(snapshot.local_users);
  out["browser_extensions"] = json::to_json(snapshot.browser_extensions);
  out["scheduled_tasks"] = json::to_json(snapshot.scheduled_tasks);
  out["kernel_modules"] = json::to_json(snapshot.kernel_modules);
  out["process_count"] = snapshot.process_count;
  put_if_present(out, "inventory_hash", snapshot.inventory_hash);
  // Writing records into an object cannot fail; the writers' results carry nothing.
  if (!snapshot.established_connections.empty()) {
    (void)inv::write_established_connections_field(out, snapshot.established_connections);
  }
  if (!snapshot.processes_enriched.empty()) {
    (void)inv::write_processes_enriched_field(out, snapshot.processes_enriched);
  }
  put_if_not_empty(out, "loaded_drivers", snapshot.loaded_drivers);
  return out;
}

json::Value fim_entry_for_report(const detection::fim::FimEntry& entry) {
  detection::fim::FimEntry copy = detection::fim::clone_fim_entry(entry);
  copy.preview.reset();
  return json::to_json(copy);
}

void put_inventory(json::Value& report, const inv::MacInventory& inventory) {
  put_if_present(report, "backup_status", inventory.backup_status);
  put_if_present(report, "domain", inventory.domain);
  if (inventory.security_snapshot) {
    report["extended_inventory"] = extended_inventory_object(*inventory.security_snapshot);
  }
  if (!inventory.fim_snapshot.empty()) {
    json::Value entries = json::Value::array();
    for (const auto& entry : inventory.fim_snapshot) entries.push_back(fim_entry_for_report(entry));
    report["fim_snapshot"] = std::move(entries);
  }
  put_if_present(report, "hardware", inventory.hardware);
  put_if_not_empty(report, "hotfixes", inventory.hotfixes);
  report["installed_apps"] = json::to_json(inventory.installed_apps);
  put_if_not_empty(report, "sca_checks", inventory.sca_checks);
  put_if_present(report, "sca_score", inventory.sca_score);
  put_if_present(report, "security", inventory.security);
  put_if_present(report, "smart_health", inventory.smart_health);
}

}  // namespace

FullReport build_full_report(const trust::AgentIdentity& identity, bool heartbeat, AgentMode mode,
                             const inv::SystemStatus& status,
                             const std::optional<inv::MacInventory>& inventory,
                             std::span<const detection::SecurityEvent> events, bool canary_active,
                             std::string_view policy_version,
                             const std::optional<inv::perf::PerfSummary>& perf_summary,
                             std::span<const inv::perf::PerfEvent> perf_events,
                             const ReportServices& services) {
  FullReport out;
  json::Value& report = out.body;
  report = json::Value::object();

  report["hostname"] = services.host_name();
  report["os"] = services.os_name();
  report["version"] = identity.agent_version;
  report["heartbeat"] = heartbeat;
  put_common_report_items(report, identity, mode, canary_active, policy_version, events,
                          perf_events, perf_summary, services);
  put_status(report, status);
  report["network"] = network_object(status, inventory);
  if (inventory) put_inventory(report, *inventory);

  if (auto port = services.read_peer_cache_port()) {
    report["peer_cache_port"] = *port;
    report["cached_packages"] = services.list_cached_packages(identity.config_dir);
  }

  if (services.drain_dlp_incidents) out.drains.dlp_incidents = services.drain_dlp_incidents();
  out.drains.metering_deltas = services.take_metering_deltas();
  put_if_not_empty(report, "dlp_incidents", out.drains.dlp_incidents);
  put_if_not_empty(report, "metering_deltas", out.drains.metering_deltas);

  trust::add_request_auth_fields(report, identity.host_key.get(), identity.enroll_key,
                          identity.device_id);
  return out;
}

void put_back_report_drains(ReportDrains drains, const ReportServices& services) {
  if (!drains.dlp_incidents.empty() && services.requeue_dlp_incidents) {
    services.requeue_dlp_incidents(std::move(drains.dlp_incidents));
  }
  delivery::restore_metering_deltas(drains.metering_deltas);
}

}  // namespace tarvexo::portal
