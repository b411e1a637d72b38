// The tarvexo-agent binary as the machine runs it: with its real system paths, made
// private by a mount namespace, and a home directory of its own.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "foundation/json.hpp"
#include "support/agent_process.hpp"
#include "support/fake_commands.hpp"
#include "support/fake_portal.hpp"
#include "support/log_capture.hpp"
#include "support/network_namespace.hpp"
#include "support/private_system_dirs.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;
constexpr auto kPoll = 20ms;
constexpr std::string_view kHint = "Tarvexo headless agent hazır; enroll_key bekleniyor (--enroll <KEY>).\n";

// The seed and public key of the first Ed25519 test vector of RFC 8032, as key texts;
// the device number of that public key was worked out with the openssl command line
// (see tests/agent/siem_device_id_test.cpp).
constexpr std::string_view kKnownSeedText = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr std::string_view kKnownDeviceId = "638228267";

fs::path agent_log_path(const test::PrivateSystemDirs& dirs) { return dirs.home() / ".config/tarvexo-remote/tarvexo.log"; }

const std::regex kSummaryLine(
    R"re(\{"device_id":"([1-9][0-9]{8})","mode":"(full|siem-active|siem)","rootkit_findings":[0-9]+,)re"
    R"re("sca_checks":[0-9]+,"siem_events":[0-9]+,"version":"0\.5\.33"\}\n)re");

TEST(AgentBinary, OnceStoresTheCommandLineAndPrintsTheSummary) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  test::write_text_file(dirs.home() / ".config/tarvexo-remote/host.key", std::string(kKnownSeedText));

  auto run = test::run_agent({"--once", "--set-enroll", std::string(test::kEnrollKey), "--mode", "SIEM_ACTIVE", "--set-portal",
                              " https://portal.example.test/// ", "--server", " wss://relay.example.test ",
                              "--ca-file", "  /opt/extra-ca.pem ", "--agent", "--service"},
                             test::agent_environment(dirs.home()), dirs.scratch());
  ASSERT_EQ(run.status, 0) << run.standard_error;
  std::smatch summary;
  ASSERT_TRUE(std::regex_match(run.standard_output, summary, kSummaryLine)) << run.standard_output;
  EXPECT_EQ(summary[1].str(), kKnownDeviceId);
  EXPECT_EQ(summary[2].str(), "siem-active");

  json::Value settings = test::stored_machine_settings();
  EXPECT_EQ(settings["enroll_key"], test::kEnrollKey);
  EXPECT_EQ(settings["agent_mode"], "siem-active");
  EXPECT_EQ(settings["portal"], "https://portal.example.test");
  EXPECT_EQ(settings["server"], " wss://relay.example.test ");
  EXPECT_EQ(settings["ca_file"], "/opt/extra-ca.pem");
  EXPECT_EQ(settings["siem_device_id"], kKnownDeviceId);
  EXPECT_EQ(test::file_mode(test::kMachineSettingsFile), 0600u);
}

TEST(AgentBinary, OnceWithNothingStoredRunsInSiemModeAndKeepsItsNumber) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  const auto env = test::agent_environment(dirs.home());

  auto first = test::run_agent({"--once"}, env, dirs.scratch());
  ASSERT_EQ(first.status, 0) << first.standard_error;
  std::smatch summary;
  ASSERT_TRUE(std::regex_match(first.standard_output, summary, kSummaryLine)) << first.standard_output;
  EXPECT_EQ(summary[2].str(), "siem");
  const std::string device_id = summary[1];
  EXPECT_EQ(test::stored_machine_settings()["siem_device_id"], device_id);
  EXPECT_FALSE(test::stored_machine_settings().contains("agent_mode")) << "no mode given, none stored";

  // A policy file that cannot be read as a policy falls back to the default policy.
  test::write_text_file("/etc/tarvexo/agent-policy.json", "{not a policy");
  auto second = test::run_agent({"--once", "--mode", "full"}, env, dirs.scratch());
  ASSERT_EQ(second.status, 0) << second.standard_error;
  ASSERT_TRUE(std::regex_match(second.standard_output, summary, kSummaryLine)) << second.standard_output;
  EXPECT_EQ(summary[1].str(), device_id) << "the stored number is kept";
  EXPECT_EQ(summary[2].str(), "full");
}

TEST(AgentBinary, OnceCountsTheEventsOfTheUnifiedLogAndTheContainerEngine) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  test::FakeCommandDir fakes;
  const fs::path log_fixture = dirs.scratch() / "log-output";
  test::write_text_file(log_fixture,
                        "Filtering the log data using \"process == \\\"sshd\\\"\"\n"
                        "Timestamp                       (process)[PID]\n"
                        "2026-12-16 13:01:01.482913+0000  mac-17 sshd[401]: Failed password for bob from 192.0.2.8 port 1\n"
                        "2026-12-16 13:01:02.482913+0000  mac-17 sshd[402]: Failed password for bob from 192.0.2.8 port 2\n"
                        "2026-12-16 13:01:03.482913+0000  mac-17 dscl[403]: dscl . -append /Groups/admin GroupMembership eve\n");
  // Only the real query's arguments get the fixture.
  fakes.add("log", "[ \"$1 $2 $3 $4 $5 $6\" = 'show --style syslog --last 3m --predicate' ] && cat '" +
                       log_fixture.string() + "'");
  fakes.add("docker", "[ \"$1\" = events ] && echo '{\"status\":\"oom\",\"id\":\"c1\",\"Action\":\"oom\"}'");
  test::write_text_file("/etc/tarvexo/agent-policy.json", R"({"rootkit_scan":false,"docker_monitor":true})");

  auto run = test::run_agent({"--once"}, test::agent_environment(dirs.home()), dirs.scratch());
  ASSERT_EQ(run.status, 0) << run.standard_error;
  std::smatch summary;
  ASSERT_TRUE(std::regex_match(run.standard_output, summary, kSummaryLine)) << run.standard_output;
  EXPECT_NE(run.standard_output.find("\"siem_events\":3,"), std::string::npos) << run.standard_output;
}

// One rule whose keyword list is a flat chain of a thousand terms, as published rules
// carry them; only its last term is in the line of the case that matches.
TEST(AgentBinary, OnceMatchesAThousandTermSigmaChainOnTheUnifiedLog) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  constexpr int kTerms = 1000;
  json::Value detection = json::Value::object();
  std::string condition;
  for (int i = 0; i < kTerms; ++i) {
    const std::string name = "keyword" + std::to_string(i);
    detection[name] = {{"message|contains", "marker-" + std::to_string(i) + "-end"}};
    condition += (i == 0 ? "" : " or ") + name;
  }
  detection["condition"] = condition;
  const json::Value rule = {{"title", "long keyword list"},
                            {"logsource", {{"product", "macos"}}},
                            {"detection", detection},
                            {"level", "high"}};
  const json::Value policy = {{"rootkit_scan", false}, {"sigma_rules", json::Value::array({rule})}};
  test::write_text_file("/etc/tarvexo/agent-policy.json", json::dump_compact(policy));

  struct Case {
    std::string line;
    std::string events;
  };
  const Case cases[] = {
      {"2026-12-16 13:01:03.482913+0000  mac-17 tool[403]: saw marker-999-end here", "\"siem_events\":1,"},
      {"2026-12-16 13:01:03.482913+0000  mac-17 tool[403]: saw marker-1000-end here", "\"siem_events\":0,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test::FakeCommandDir fakes;
    const fs::path log_fixture = dirs.scratch() / "log-output";
    test::write_text_file(log_fixture, "Timestamp                       (process)[PID]\n" + c.line + "\n");
    fakes.add("log", "[ \"$1 $2\" = 'show --style' ] && cat '" + log_fixture.string() + "'");
    // Each run starts from no stored cursor, so the one line is new to it.
    fs::remove("/etc/tarvexo/siem-state.json");
    auto run = test::run_agent({"--once"}, test::agent_environment(dirs.home()), dirs.scratch());
    ASSERT_EQ(run.status, 0) << run.standard_error;
    EXPECT_NE(run.standard_output.find(c.events), std::string::npos) << run.standard_output;
    EXPECT_EQ(test::read_text_file(agent_log_path(dirs)).find("sigma rule skipped"), std::string::npos);
  }
}

// Errors end the run before anything is written: no settings, no log, no host key.
TEST(AgentBinary, ABadCommandLineWritesNothing) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--portal", "https://portal.example.test", "--bogus"}, "Hata: Bilinmeyen parametre: --bogus\n"},
      {{"--mode", "full", "--enroll"}, "Hata: --enroll için değer gereklidir\n"},
      {{"--enroll", "not-a-key", "--version"}, "Hata: Geçersiz enroll anahtarı (20 karakter [A-Z2-9])\n"},
      {{"--mode", "syslog-collector", "--help"}, "Hata: --mode syslog-collector için --syslog-url gereklidir\n"},
      {{"--mode", "netflow-collector", "--once"}, "Hata: --mode netflow-collector için --netflow-url gereklidir\n"},
      {{"--syslog-max-conns", "-5"}, "Hata: Geçersiz --syslog-max-conns değeri: -5\n"},
      {{"--help", "--mode", "observer"}, "Hata: Geçersiz agent modu: observer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    auto run = test::run_agent(c.arguments, test::agent_environment(dirs.home()), dirs.scratch());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.standard_error, c.error);
    EXPECT_EQ(run.standard_output, "");
  }
  EXPECT_TRUE(fs::is_empty("/etc/tarvexo"));
  EXPECT_TRUE(fs::is_empty(dirs.home()));
}

TEST(AgentBinary, SettingsThatCannotBeStoredEndTheRun) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  fs::create_directories(test::kMachineSettingsFile);  // a directory where the file belongs
  auto run = test::run_agent({"--once", "--mode", "full"}, test::agent_environment(dirs.home()), dirs.scratch());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.standard_error.starts_with("Hata: Makine yapılandırması yazılamadı: ")) << run.standard_error;
  EXPECT_EQ(run.standard_output, "");

  // Without settings to store the same run goes on; the number is then not stored.
  auto plain = test::run_agent({"--once"}, test::agent_environment(dirs.home()), dirs.scratch());
  EXPECT_EQ(plain.status, 0) << plain.standard_error;
  EXPECT_TRUE(std::regex_match(plain.standard_output, kSummaryLine)) << plain.standard_output;
}

TEST(AgentBinary, VersionBeatsHelpAndNeitherWritesAnything) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  const auto env = test::agent_environment(dirs.home());
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--help", "--version"}, {"-V", "-h"}, {"--enroll", std::string(test::kEnrollKey), "-V"}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    auto run = test::run_agent(arguments, env, dirs.scratch());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.standard_output, "tarvexo-agent 0.5.33\n");
    EXPECT_EQ(run.standard_error, "");
  }
  auto help = test::run_agent({"-h", "--syslog-max-conns", "+5", "--syslog-bind", "-x"}, env, dirs.scratch());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.standard_output.starts_with(
      "tarvexo-agent 0.5.33 - Headless SIEM / EDR / 5651 Syslog Collector Daemon\n\nKullanım:\n\t"))
      << help.standard_output;
  EXPECT_TRUE(fs::is_empty("/etc/tarvexo"));
  EXPECT_TRUE(fs::is_empty(dirs.home()));
}

TEST(AgentBinary, DaemonWaitsForAKeyAndStopsCleanlyOnSigterm) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  test::AgentProcess daemon({}, test::agent_environment(dirs.home()), dirs.scratch());
  ASSERT_TRUE(test::eventually([&] { return daemon.standard_error() == kHint; }, kPatience, kPoll))
      << daemon.standard_error();
  // Past a few reads of the key it still waits, and says so only once.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(daemon.wait_for_exit(0ms));
  EXPECT_EQ(daemon.standard_error(), kHint);

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(1s), 0) << "SIGTERM ends the daemon cleanly within a second";
  auto lines = test::agent_log_lines(agent_log_path(dirs));
  ASSERT_FALSE(lines.empty());
  const std::regex start_line(R"(\[tarvexo-agent\] starting headless agent v0\.5\.33 mode=siem id=[1-9][0-9]{8})");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return std::regex_match(l, start_line); }),
            1)
      << test::read_text_file(agent_log_path(dirs));
  EXPECT_EQ(lines.back(), "[tarvexo-agent] headless agent stopped cleanly");
  EXPECT_EQ(daemon.standard_output(), "");
}

TEST(AgentBinary, DaemonWithAKeyStopsCleanlyOnSigint) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  const auto env = test::agent_environment(dirs.home());
  // Stored by another run, as an operator would.
  ASSERT_EQ(test::run_agent({"--once", "--enroll", std::string(test::kEnrollKey), "--mode", "full"}, env, dirs.scratch()).status,
            0);
  test::AgentProcess daemon({"--agent"}, env, dirs.scratch());
  ASSERT_TRUE(test::eventually([&] {
    auto lines = test::agent_log_lines(agent_log_path(dirs));
    return !lines.empty() && lines.back().find("starting headless agent v0.5.33 mode=full id=") != std::string::npos;
  }, kPatience, kPoll));
  std::this_thread::sleep_for(500ms);
  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait_for_exit(1s), 0);
  EXPECT_EQ(test::agent_log_lines(agent_log_path(dirs)).back(), "[tarvexo-agent] headless agent stopped cleanly");
  EXPECT_EQ(daemon.standard_error().find("enroll_key bekleniyor"), std::string::npos);
}

// The key checked in with, from the enrolment requests the portal received.
std::vector<std::string> check_in_keys(const test::FakePortal& portal) {
  std::vector<std::string> keys;
  for (const auto& request : portal.requests_to("/api/v1/enroll")) {
    if (request.json && request.json->contains("key") && (*request.json)["key"].is_string()) {
      keys.push_back((*request.json)["key"].get<std::string>());
    }
  }
  return keys;
}

TEST(AgentBinary, DaemonChecksInForTheStoredKeyAndFollowsAChange) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  test::FakePortal portal(test::FakePortal::Transport::http);
  auto env = test::agent_environment(dirs.home());
  env.push_back("TARVEXO_PORTAL=" + portal.base_url());
  ASSERT_EQ(test::run_agent({"--once", "--enroll", std::string(test::kEnrollKey)}, env, dirs.scratch()).status, 0);

  test::AgentProcess daemon({}, env, dirs.scratch());
  ASSERT_TRUE(test::eventually([&] { return !check_in_keys(portal).empty(); }, kPatience, kPoll))
      << daemon.standard_error();
  EXPECT_EQ(check_in_keys(portal).front(), test::kEnrollKey);
  const std::size_t before = check_in_keys(portal).size();

  const std::string other_key = "23456789ABCDEFGHJKLM";
  ASSERT_EQ(test::run_agent({"--once", "--set-enroll", other_key}, env, dirs.scratch()).status, 0);
  ASSERT_TRUE(test::eventually([&] {
    auto keys = check_in_keys(portal);
    return keys.size() > before && keys.back() == other_key;
  }, kPatience, kPoll)) << daemon.standard_error();

  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(1s), 0);
  EXPECT_EQ(test::agent_log_lines(agent_log_path(dirs)).back(), "[tarvexo-agent] headless agent stopped cleanly");
}

// The version the full report gives the Homebrew package `name`, if it has one.
std::optional<std::string> homebrew_version(const test::FakePortal& portal, std::string_view name) {
  for (const auto& request : portal.requests_to("/api/v1/enroll")) {
    if (!request.json || !request.json->contains("installed_apps")) continue;
    for (const auto& app : (*request.json)["installed_apps"]) {
      if (app.value("name", std::string()) == name && app.value("publisher", std::string()) == "Homebrew") {
        return app.value("version", std::string());
      }
    }
  }
  return std::nullopt;
}

TEST(AgentBinary, HomebrewRunsUnderTheNameItWasFoundBy) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  // As where the tool's name on PATH is a link into its own folder, and the tool finds
  // its home from the name it was started under.
  test::FakeCommandDir fakes;
  ASSERT_EQ(::chmod(fakes.path().c_str(), 0755), 0);
  const fs::path home = fakes.path() / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  fs::copy_file(TARVEXO_PRINT_OWN_NAME, home / "brew");
  ASSERT_EQ(::chmod((home / "brew").c_str(), 0755), 0);
  fs::create_symlink(home / "brew", fakes.path() / "brew");

  test::FakePortal portal(test::FakePortal::Transport::http);
  auto env = test::agent_environment(dirs.home());
  env.push_back("TARVEXO_PORTAL=" + portal.base_url());
  ASSERT_EQ(test::run_agent({"--once", "--enroll", std::string(test::kEnrollKey)}, env, dirs.scratch()).status, 0);
  test::AgentProcess daemon({}, env, dirs.scratch());
  ASSERT_TRUE(test::eventually([&] { return homebrew_version(portal, "argv0").has_value(); }, 60s, kPoll))
      << daemon.standard_error();
  daemon.send_signal(SIGTERM);
  EXPECT_EQ(daemon.wait_for_exit(kPatience), 0);
  // Versions are cut to 64 characters in the report.
  EXPECT_EQ(homebrew_version(portal, "argv0"), (fakes.path() / "brew").string().substr(0, 64));
}

TEST(AgentBinary, CollectorModesRunAsTheOnlyJob) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  const auto env = test::agent_environment(dirs.home());

  test::AgentProcess syslog({"--mode", "syslog-collector", "--syslog-url", "http://127.0.0.1:9/ingest",
                             "--syslog-bind", "127.0.0.1:5514", "--syslog-max-conns", "+5"},
                            env, dirs.scratch());
  ASSERT_TRUE(test::eventually([] { return test::accepts_tcp(5514); }, kPatience, kPoll)) << syslog.standard_error();
  syslog.send_signal(SIGTERM);
  EXPECT_EQ(syslog.wait_for_exit(kPatience), 0) << syslog.standard_error();

  test::AgentProcess netflow({"--mode", "netflow-collector", "--netflow-url", "http://127.0.0.1:9/flows",
                              "--netflow-bind", "127.0.0.1:2055"},
                             env, dirs.scratch());
  // It watches for the stop signals before it binds, and says so once bound.
  ASSERT_TRUE(test::eventually([&] { return netflow.standard_error().find("collector dinliyor") != std::string::npos; },
                               kPatience, kPoll))
      << netflow.standard_error();
  EXPECT_FALSE(netflow.wait_for_exit(0ms)) << netflow.standard_error();
  netflow.send_signal(SIGTERM);
  EXPECT_EQ(netflow.wait_for_exit(kPatience), 0) << netflow.standard_error();

  // A collector that cannot start gives its own status; no device number is made.
  auto refused = test::run_agent({"--mode", "syslog-collector", "--syslog-url", "https://ingest.example.test",
                                  "--syslog-bind", "not an address"},
                                 env, dirs.scratch());
  EXPECT_EQ(refused.status, 1) << refused.standard_error;
  EXPECT_FALSE(test::stored_machine_settings().contains("siem_device_id"));
}

}  // namespace
}  // namespace tarvexo
