#include "siem/container_events.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::siem {
namespace {
namespace fs = std::filesystem;

// One line as `docker events --format '{{json .}}'` prints it.
std::string engine_line(std::string_view action, std::string_view attributes = R"("name":"web-1")") {
  const std::string a(action);
  return R"({"status":")" + a + R"(","id":"4f2a9c1e","from":"nginx:1.27","Type":"container","Action":")" + a +
         R"(","Actor":{"ID":"4f2a9c1e","Attributes":{)" + std::string(attributes) +
         R"(}},"scope":"local","time":1765890061,"timeNano":1765890061482913000})";
}

TEST(ContainerEvents, HealthChecksAreBenign) {
  struct Case {
    std::string_view command;
    bool benign;
  };
  const Case cases[] = {
      {"sh -c 'pg_isready -u postgres'", true},
      {"/bin/sh -c \"pg_isready\"", true},
      {"sh -c 'pg_isready; cat /etc/shadow'", false},
      {"curl -fs http://localhost:8080/health", true},
      {"curl -fs http://203.0.113.5/x", false},
      {"wget -q http://127.0.0.1/ -o /dev/null", true},
      {"curl http://localhost/ > /tmp/x", false},
      {"redis-cli ping", true},
      {"redis-cli config get *", false},
      {"mysqladmin -uroot status", true},
      {"mariadb-admin ping", true},
      {"mariadb-admin status", false},
      {"nc -z 0.0.0.0 5432", true},
      {"nc -z db 5432", false},
      {"bash -c 'curl http://localhost/$(id)'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(is_benign_container_exec(c.command), c.benign);
  }
}

TEST(ContainerEvents, ClassificationOfEngineLines) {
  const std::string output =
      engine_line("exec_start: sh") + "\n" +                                  // plain sh
      engine_line("exec_create: ls -la /app") + "\n" +                        // nothing suspicious
      engine_line("exec_start: sh -c 'pg_isready -U app'") + "\r\n" +        // health check
      engine_line("exec_start: sh -c 'pg_isready; cat /etc/shadow'") + "\n" +  // not benign
      engine_line("exec_start: redis-cli config get dir") + "\n" +            // not benign, not suspicious
      "not json\n\n[1,2]\n" +                                                 //
      engine_line("attach", "") + "\n" +                                      // id as target
      R"({"status":"oom","id":"77aa"})" + "\n" +                              // status only
      engine_line("start", R"("name":"priv","privileged":"true")") + "\n" +   //
      engine_line("create", R"("name":"p2","privileged":"false")") + "\n" +   //
      engine_line("start") + "\n" +                                           //
      R"({"Action":5,"status":"attach"})" + "\n" +                            // Action present, not a text
      engine_line("kill") + "\n";
  auto events = classify_container_events(output);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].rule_code, "docker_live_exec_or_escape");
  EXPECT_EQ(events[0].channel, "Docker-Events");
  EXPECT_EQ(events[0].summary, "Docker canlı olay (exec_start): web-1 sh");
  EXPECT_EQ(events[0].process_name, "web-1");
  EXPECT_EQ(events[0].command_line, "sh");
  EXPECT_EQ(events[0].count, 1u);
  EXPECT_EQ(events[1].command_line, "sh -c 'pg_isready; cat /etc/shadow'");
  EXPECT_EQ(events[2].summary, "Docker canlı olay (attach): 4f2a9c1e");
  EXPECT_EQ(events[2].process_name, "4f2a9c1e");
  EXPECT_EQ(events[2].command_line, std::nullopt);
  EXPECT_EQ(events[3].summary, "Docker canlı olay (oom): 77aa");
  EXPECT_EQ(events[4].process_name, "priv");
}

TEST(ContainerEvents, AtMostFifteenEvents) {
  std::string output;
  for (int i = 0; i < 20; ++i) output += engine_line("attach", R"("name":"c)" + std::to_string(i) + "\"") + "\n";
  auto events = classify_container_events(output);
  ASSERT_EQ(events.size(), kMaxContainerEvents);
  EXPECT_EQ(events.back().process_name, "c14");
}

class ContainerWindow : public testing::Test {
 protected:
  ContainerWindow() {
    fakes.add("docker", "printf '%s\\n' \"$@\" >> '" + (dir / "args").string() + "'; cat '" +
                                    (dir / "fixture").string() + "' 2>/dev/null");
  }
  std::string arguments() const { return fs::exists(dir / "args") ? test::read_text_file(dir / "args") : ""; }

  test::TempDir dir;
  test::FakeCommandDir fakes;
  SiemCollector state;
};

TEST_F(ContainerWindow, FirstWindowThenFromTheStoredTime) {
  test::write_text_file(dir / "fixture", engine_line("exec_start: bash -i") + "\n");
  auto events = collect_container_events(state, 1'765'890'100);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(arguments(), "events\n--since\n1765889980\n--until\n1765890100\n--format\n{{json .}}\n");
  EXPECT_EQ(state.last_docker_events_ts, 1'765'890'100u);

  fs::remove(dir / "args");
  EXPECT_EQ(collect_container_events(state, 1'765'890'130).size(), 1u);
  EXPECT_EQ(arguments(), "events\n--since\n1765890100\n--until\n1765890130\n--format\n{{json .}}\n");
}

TEST_F(ContainerWindow, TheClockSetBackRunsNothingUntilItPassesTheStamp) {
  state.last_docker_events_ts = 1'000;
  for (std::uint64_t now : {900u, 1'000u}) {
    EXPECT_TRUE(collect_container_events(state, now).empty());
    EXPECT_EQ(state.last_docker_events_ts, 1'000u);
  }
  EXPECT_EQ(arguments(), "");
  collect_container_events(state, 1'001);
  EXPECT_EQ(arguments(), "events\n--since\n1000\n--until\n1001\n--format\n{{json .}}\n");

  SiemCollector early;
  collect_container_events(early, 60);
  EXPECT_TRUE(arguments().ends_with("events\n--since\n0\n--until\n60\n--format\n{{json .}}\n"));
}

TEST_F(ContainerWindow, AWindowIsAskedForOnceEvenWithoutTheEngine) {
  test::ScopedEnv env;
  env.set("PATH", dir.path().string());  // no docker at all
  EXPECT_TRUE(collect_container_events(state, 5'000).empty());
  EXPECT_EQ(state.last_docker_events_ts, 5'000u);
}

}  // namespace
}  // namespace tarvexo::siem
