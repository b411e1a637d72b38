#include "portal/full_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>

#include "foundation/text.hpp"
#include "portal/system_names.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace tarvexo::portal {
namespace {

namespace inv = inventory;
using Settings = std::map<std::string, std::string, std::less<>>;

const std::string kPackageHash(64, 'e');

// Services with fixed answers; `calls` records the order in which the queues and the
// peer cache are consulted.
struct FakeServices {
  Settings settings{{"isolated", "1"}, {"tamper_protected", "1 "}};
  std::optional<std::uint16_t> peer_cache_port = 19471;
  std::vector<std::string> cached_packages{kPackageHash};
  std::vector<dlp::DlpIncident> incidents;
  std::vector<delivery::MeteringDelta> deltas;
  std::vector<std::string> calls;

  ReportServices services() {
    return {
        .read_machine_setting = [this](std::string_view key) -> std::optional<std::string> {
          auto it = settings.find(key);
          if (it == settings.end()) return std::nullopt;
          return it->second;
        },
        .host_name = [] { return std::string("mac-lab-07"); },
        .os_name = [] { return os_display_name("14.5"); },
        .read_peer_cache_port =
            [this] {
              calls.push_back("peer_cache_port");
              return peer_cache_port;
            },
        .list_cached_packages =
            [this](const std::filesystem::path& dir) {
              calls.push_back("cached_packages " + dir.string());
              return cached_packages;
            },
        .drain_dlp_incidents =
            [this] {
              calls.push_back("dlp");
              return std::exchange(incidents, {});
            },
        .requeue_dlp_incidents = {},
        .take_metering_deltas =
            [this] {
              calls.push_back("metering");
              return std::exchange(deltas, {});
            },
    };
  }
};

trust::AgentIdentity identity() {
  trust::AgentIdentity id;
  id.enroll_key = "ABCDEFGHJKLMNPQRSTUV";
  id.device_id = "123456789";
  id.agent_version = "0.5.33";
  id.machine_uid = std::string(64, '7');
  id.config_dir = "/etc/tarvexo";
  return id;
}

inv::SystemStatus full_status() {
  inv::SystemStatus s;
  s.uptime_secs = 86400;
  s.cpu_pct = 12;
  s.cpu_model = "Apple M2";
  s.ram_pct = 61;
  s.ram_total_mb = 16384;
  s.disk_pct = 48;
  s.disk_free_gb = 250;
  s.disk_total_gb = 494;
  s.logged_in_user = "ayse";
  s.local_ip = "192.168.1.20";
  s.disks = {{"/", "apfs", 494.4, 250.1, 49}, {"/Volumes/Data", std::nullopt, 1000.2, 10.5, 99}};
  s.adapters = {{"en0", "AA:BB:CC:DD:EE:FF", {"192.168.1.20", "fd00::1"}},
                {"utun3", std::nullopt, {"10.8.0.2"}}};
  s.open_ports = {{"tcp", "0.0.0.0", "sshd", 120, 22}, {"udp", std::nullopt, std::nullopt, std::nullopt, 5353}};
  s.top_procs = {{"WindowServer", 150, 8.5, 420, 12}, {"Safari", 812, 3.25, 900, std::nullopt}};
  return s;
}

inv::MacInventory full_inventory() {
  inv::MacInventory m;
  m.installed_apps = {{"Safari", "17.4", "com.apple.Safari", std::nullopt},
                      {"wget", std::nullopt, "Homebrew", std::nullopt}};
  detection::fim::FimEntry hosts{"/etc/hosts", std::string(64, 'a'), 213, 1'700'000'000, "file",
                                 "uid:0", 0644, "127.0.0.1 localhost", 1234, 0};
  detection::fim::FimEntry plist{"/Library/LaunchDaemons/x.plist", std::string(64, 'b'),
                                 std::nullopt, std::nullopt, "launchd", std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  m.fim_snapshot = {hosts, plist};
  m.sca_checks = {{"mac_filevault", "CIS 2.6.1", "Şifreleme", "FileVault açık", "pass", "critical",
                   "FileVault is On.", "", {"CIS", "KVKK"}},
                  {"custom_1", "Özel SCA", "Özel Politika", "Kural", "warn", "low", "", "", {}}};
  m.sca_score = 91;
  m.hardware = inv::HardwareInfo{"Apple Inc.", "Mac14,2", "C02XYZ", std::nullopt, std::nullopt,
                                 "23.5.0", {}, {}};
  m.security = inv::SecurityPosture{true, "Apple XProtect", false, "on", std::nullopt, false};
  inv::SecuritySnapshot snapshot;
  snapshot.local_users = {{"ayse", true, true, std::nullopt}};
  snapshot.browser_extensions = {{"Chrome", "abcdef", "Reader", "1.2"},
                                 {"Safari", "Blocker", "Blocker", std::nullopt}};
  snapshot.scheduled_tasks = {{"com.example.agent.plist", "/Library/LaunchAgents", std::nullopt}};
  snapshot.kernel_modules = {"HighPointRR.kext"};
  snapshot.process_count = 412;
  snapshot.established_connections = {
      {"tcp", "192.168.1.20:50000", "17.1.2.3", 443, 812, "Safari"}};
  snapshot.inventory_hash = std::string(64, 'c');
  snapshot.processes_enriched = {{812, 1, "Safari", "/Applications/Safari.app/Contents/MacOS/Safari",
                                  std::nullopt, "501"}};
  snapshot.loaded_drivers = {"com.apple.iokit.IOSurface"};
  m.security_snapshot = snapshot;
  m.domain_joined = false;
  m.domain = "corp.example";
  m.hotfixes = {"KB5034441"};
  m.smart_health = "Verified";
  m.backup_status = inv::BackupStatus{"Time Machine", "ok", std::nullopt, std::nullopt};
  return m;
}

std::vector<detection::SecurityEvent> events() {
  detection::SecurityEvent login;
  login.rule_code = "failed_login";
  login.summary = "3 başarısız giriş";
  login.count = 3;
  login.username = "root";
  detection::SecurityEvent change;
  change.rule_code = "fim_modified";
  change.summary = "/etc/hosts değişti";
  change.channel = "FIM";
  return {login, change};
}

inv::perf::PerfSummary perf_summary() {
  inv::perf::PerfSummary s;
  s.swap_pct = 3;
  s.cpu_freq_mhz = 3490;
  s.top_cpu_proc = "WindowServer";
  return s;
}

std::vector<inv::perf::PerfEvent> perf_events() {
  inv::perf::PerfEvent e;
  e.kind = "cpu_spike";
  e.severity = "warn";
  e.duration_secs = 20;
  e.cpu_pct = 97;
  e.source = "agent_blackbox";
  e.summary = "İşlemci yükü yüksek";
  e.culprits = {{"Safari", 812, 80.5, 900, 3}};
  e.occurred_at = "@1700000000";
  return {e};
}

dlp::DlpIncident incident() {
  return {"webmail", "blocked", "tckn", "critical", "mail.example.com", 2, "1****0", "ayse",
          1'700'000'100, json::Value{{"route", "scan-file"}}};
}

std::string golden_path() {
  return std::string(TARVEXO_TEST_DATA_DIR) + "/data/portal/full-report.json";
}

TEST(FullReport, GoldenForFixedInputs) {
  FakeServices fake;
  fake.incidents = {incident()};
  fake.deltas = {{"safari", 2, 7}};
  const auto statuses = full_status();
  const auto report =
      build_full_report(identity(), true, AgentMode::siem_active, statuses, full_inventory(),
                        events(), true, "v42", perf_summary(), perf_events(), fake.services());
  const std::string expected = test::read_text_file(golden_path());
  EXPECT_EQ(json::dump_pretty(report.body) + "\n", expected);
  // Compact, as it is sent: the same document.
  EXPECT_EQ(json::parse(expected).value(), report.body);
  EXPECT_EQ(report.drains.dlp_incidents, std::vector<dlp::DlpIncident>{incident()});
  EXPECT_EQ(report.drains.metering_deltas,
            (std::vector<delivery::MeteringDelta>{{"safari", 2, 7}}));
}

TEST(FullReport, WithoutInventoryTheInventoryKeysAreAbsentAndStatusScalarsNull) {
  FakeServices fake;
  fake.peer_cache_port.reset();
  fake.settings.clear();
  const auto report = build_full_report(identity(), false, AgentMode::full, {}, std::nullopt, {},
                                        false, "", std::nullopt, {}, fake.services());
  const json::Value& body = report.body;
  for (auto key : {"backup_status", "domain", "extended_inventory", "fim_snapshot", "hardware",
                   "hotfixes", "installed_apps", "sca_checks", "sca_score", "security",
                   "smart_health", "security_events", "perf_events", "perf_summary",
                   "policy_version", "peer_cache_port", "cached_packages", "dlp_incidents",
                   "metering_deltas", "agent_pubkey", "auth_ts", "auth_sig"}) {
    EXPECT_FALSE(body.contains(key)) << key;
  }
  for (auto key : {"cpu_model", "cpu_pct", "disk_free_gb", "disk_pct", "disk_total_gb",
                   "local_ip", "logged_in_user", "ram_pct", "ram_total_mb", "uptime_secs"}) {
    ASSERT_TRUE(body.contains(key)) << key;
    EXPECT_TRUE(body[key].is_null()) << key;
  }
  for (auto key : {"disks", "open_ports", "services", "top_procs"}) {
    EXPECT_EQ(body[key], json::Value::array()) << key;
  }
  EXPECT_EQ(body["network"], (json::Value{{"adapters", json::Value::array()}}));
  EXPECT_EQ(body["heartbeat"], false);
  EXPECT_EQ(body["isolated"], false);
  EXPECT_EQ(body["tamper_protected"], false);
  EXPECT_EQ(body["agent_mode"], "full");
  EXPECT_EQ(body["machine_uid"], std::string(64, '7'));
}

TEST(FullReport, InventoryListsThatAreAlwaysSent) {
  FakeServices fake;
  inv::MacInventory empty;
  empty.security_snapshot = inv::SecuritySnapshot{};
  const auto report = build_full_report(identity(), true, AgentMode::siem, {}, empty, {}, false,
                                        "", std::nullopt, {}, fake.services());
  EXPECT_EQ(report.body["installed_apps"], json::Value::array());
  for (auto key : {"fim_snapshot", "sca_checks", "hotfixes", "hardware", "security"}) {
    EXPECT_FALSE(report.body.contains(key)) << key;
  }
  EXPECT_EQ(report.body["extended_inventory"],
            (json::Value{{"browser_extensions", json::Value::array()},
                         {"kernel_modules", json::Value::array()},
                         {"local_users", json::Value::array()},
                         {"process_count", 0},
                         {"scheduled_tasks", json::Value::array()}}));
  EXPECT_EQ(report.body["network"], (json::Value{{"adapters", json::Value::array()}}));
}

TEST(FullReport, FiguresThatAreNotFiniteGoOutAsNull) {
  FakeServices fake;
  inv::SystemStatus status;
  status.disks = {{"/", std::nullopt, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN(), 0}};
  auto report = build_full_report(identity(), true, AgentMode::siem, status, std::nullopt, {},
                                  false, "", std::nullopt, {}, fake.services());
  EXPECT_EQ(json::dump_compact(report.body["disks"]),
            R"([{"free_gb":null,"mount":"/","total_gb":null,"used_pct":0}])");
}

TEST(FullReport, PeerCacheKeysComeTogether) {
  FakeServices fake;
  fake.cached_packages.clear();
  auto report = build_full_report(identity(), true, AgentMode::siem, {}, std::nullopt, {}, false,
                                  "", std::nullopt, {}, fake.services());
  EXPECT_EQ(report.body["peer_cache_port"], 19471);
  EXPECT_EQ(report.body["cached_packages"], json::Value::array());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"peer_cache_port",
                                                  "cached_packages /etc/tarvexo", "dlp",
                                                  "metering"}));
}

TEST(FullReport, OnlyTheExactTextOneSetsAFlag) {
  for (const char* value : {"true", "1 ", " 1", "01", "yes"}) {
    FakeServices fake;
    fake.settings = {{"isolated", value}, {"tamper_protected", value}};
    auto report = build_full_report(identity(), true, AgentMode::siem, {}, std::nullopt, {},
                                    false, "", std::nullopt, {}, fake.services());
    EXPECT_EQ(report.body["isolated"], false) << value;
    EXPECT_EQ(report.body["tamper_protected"], false) << value;
  }
}

TEST(FullReport, WithAHostKeyTheReportCarriesVerifiableItems) {
  FakeServices fake;
  trust::AgentIdentity id = identity();
  id.host_key = test::test_host_key();
  auto report = build_full_report(id, true, AgentMode::siem, {}, std::nullopt, {}, false, "",
                                  std::nullopt, {}, fake.services());
  ASSERT_TRUE(report.body.contains("auth_sig"));
  EXPECT_EQ(report.body["agent_pubkey"], id.host_key->public_key_text());
  const auto ts = report.body["auth_ts"].get<std::int64_t>();
  EXPECT_EQ(report.body["auth_sig"],
            trust::sign_enroll_message(*id.host_key, id.enroll_key, id.device_id, ts));
}

TEST(FullReport, DrainsGivenBackAreReportedByTheNextReport) {
  dlp::DlpIncidentQueue queue;
  delivery::take_metering_deltas();
  dlp::push_dlp_incident(queue, incident());
  delivery::restore_metering_deltas({{"report-test-app", 1, 4}});

  FakeServices fake;
  ReportServices services = fake.services();
  services.read_peer_cache_port = [] { return std::optional<std::uint16_t>(); };
  services.drain_dlp_incidents = [&queue] { return dlp::drain_dlp_incidents(queue); };
  services.requeue_dlp_incidents = [&queue](std::vector<dlp::DlpIncident> incidents) {
    dlp::requeue_dlp_incidents(queue, std::move(incidents));
  };
  services.take_metering_deltas = delivery::take_metering_deltas;
  auto first = build_full_report(identity(), true, AgentMode::siem, {}, std::nullopt, {}, false,
                                 "", std::nullopt, {}, services);
  ASSERT_EQ(first.body["dlp_incidents"].size(), 1u);
  ASSERT_EQ(first.body["metering_deltas"].size(), 1u);

  // The check-in was not accepted: the drained records go back.
  dlp::DlpIncident later = incident();
  later.channel = "usb";
  dlp::push_dlp_incident(queue, later);
  put_back_report_drains(std::move(first.drains), services);
  auto second = build_full_report(identity(), true, AgentMode::siem, {}, std::nullopt, {}, false,
                                  "", std::nullopt, {}, services);
  ASSERT_EQ(second.body["dlp_incidents"].size(), 2u);
  EXPECT_EQ(second.body["dlp_incidents"][0]["channel"], "webmail");
  EXPECT_EQ(second.body["dlp_incidents"][1]["channel"], "usb");
  EXPECT_EQ(second.body["metering_deltas"],
            json::Value::array({{{"active_minutes", 4}, {"launches", 1},
                                 {"process_name", "report-test-app"}}}));
}

TEST(FullReport, CarriesTheUsageOfScansOnceOnly) {
  delivery::take_metering_deltas();
  platform::ProcessInfo app;
  app.name = "Report-Scan-A";
  app.exe = "/Applications/Report-Scan-App.app/Contents/MacOS/Report-Scan-App";
  const std::vector<platform::ProcessInfo> table{app};
  for (int scan = 0; scan < 2; ++scan) {
    delivery::run_metering_scan({"report-scan-app", "report-idle-app"}, [&] { return table; });
  }

  FakeServices fake;
  ReportServices services = fake.services();
  services.take_metering_deltas = delivery::take_metering_deltas;
  auto first = build_full_report(identity(), true, AgentMode::siem, {}, std::nullopt, {}, false,
                                 "", std::nullopt, {}, services);
  EXPECT_EQ(first.body["metering_deltas"],
            json::Value::array({{{"active_minutes", 2}, {"launches", 1},
                                 {"process_name", "report-scan-app"}}}));
  auto second = build_full_report(identity(), true, AgentMode::siem, {}, std::nullopt, {}, false,
                                  "", std::nullopt, {}, services);
  EXPECT_FALSE(second.body.contains("metering_deltas"));
}

TEST(OsName, NamingTable) {
  struct Case {
    std::string_view version;
    std::string_view name;
  };
  const Case cases[] = {
      {"15.1", "macOS 15.1 Sequoia"},      {"14.5", "macOS 14.5 Sonoma"},
      {"13.6.7", "macOS 13.6.7 Ventura"},   {"12.7", "macOS 12.7 Monterey"},
      {"11.7.10", "macOS 11.7.10 Big Sur"}, {"10.16", "macOS 10.16 Big Sur"},
      {"10.15.7", "macOS 10.15.7 Catalina"}, {"10.13.6", "macOS 10.13.6 High Sierra"},
      {"10.11.6", "OS X 10.11.6 El Capitan"}, {"10.10.5", "OS X 10.10.5 Yosemite"},
      {"10.9", "OS X 10.9 Mavericks"},      {"10.7.5", "Mac OS X 10.7.5 Lion"},
      {"10.1.5", "Mac OS X 10.1.5 Puma"},   {"10.0", "Mac OS X 10.0 Cheetah"},
      {"26.0", "macOS 26.0"},               {"9", "macOS 9"},
      {"1", "macOS 1"},                     {"150", "macOS 150 Sequoia"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_display_name(c.version), c.name) << c.version;
  const std::string long_version = "26." + std::string(100, '9');
  EXPECT_EQ(os_display_name(long_version), ("macOS " + long_version).substr(0, 80));
  const std::string turkish = "26." + std::string(70, '1') + "çççççççççç";
  EXPECT_EQ(count_scalars(os_display_name(turkish)), 80u);
}

TEST(OsName, FromTheSystemValue) {
  EXPECT_EQ(os_name_from_system_value(std::string("14.5\0junk", 9)), "macOS 14.5 Sonoma");
  EXPECT_EQ(os_name_from_system_value(fail("no such value")), "macOS");
  EXPECT_EQ(os_name_from_system_value(std::string()), "macOS");
  EXPECT_EQ(os_name_from_system_value(std::string("14.\xFF")), "macOS");
}

}  // namespace
}  // namespace tarvexo::portal
