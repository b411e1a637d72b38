#include "portal/container_risk.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "foundation/text.hpp"
#include "support/fake_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::portal {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path fixture(std::string_view name) {
  return fs::path(TARVEXO_TEST_DATA_DIR) / "data" / "portal" / name;
}

// A fake `docker`: the listing on "ps -q", the fixture on "inspect", and the
// arguments of every call appended to a log.
class FakeDocker {
 public:
  FakeDocker(std::string_view listing, const fs::path& inspect_output) {
    test::write_text_file(dir_ / "listing", listing);
    fakes_.add("docker", "echo \"$*\" >> '" + (dir_ / "calls").string() + "'\n" +
                             "case \"$1\" in\n"
                             "  ps) cat '" + (dir_ / "listing").string() + "' ;;\n"
                             "  inspect) echo 'WARNING: ignoring the daemon warning' >&2; cat '" +
                             inspect_output.string() + "' ;;\n"
                             "  *) exit 64 ;;\n"
                             "esac");
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!fs::exists(dir_ / "calls")) return lines;
    std::string text = test::read_text_file(dir_ / "calls");
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

 private:
  test::TempDir dir_;
  test::FakeCommandDir fakes_;
};

std::vector<detection::SecurityEvent> events_of(std::string_view inspect_json) {
  return container_risk_events(inspect_json);
}

std::vector<std::string> command_lines(const std::vector<detection::SecurityEvent>& events) {
  std::vector<std::string> lines;
  for (const auto& event : events) lines.push_back(event.command_line.value_or("<absent>"));
  return lines;
}

// ---------------------------------------------------------------------------
// Through a fake docker on the path

TEST(ContainerRiskCheck, PrivilegedContainerWithTheDockerSocketGivesOneEvent) {
  FakeDocker docker("3f4e8a9b2c1d\n", fixture("privileged-console-and-cache.json"));
  auto events = check_container_runtime_risks();
  ASSERT_EQ(events.size(), 1u);
  detection::SecurityEvent expected;
  expected.rule_code = "container_escape_risk";
  expected.channel = "Docker Runtime";
  expected.summary =
      "Konteyner kaçış riski (ops-console): Privileged=true, HostMount=/var/run/docker.sock";
  expected.process_name = "ops-console";
  expected.command_line = "Privileged=true, HostMount=/var/run/docker.sock";
  expected.count = 1;
  EXPECT_EQ(events[0], expected);
  EXPECT_EQ(docker.calls(), (std::vector<std::string>{"ps -q", "inspect 3f4e8a9b2c1d"}));
}

TEST(ContainerRiskCheck, SafeContainerGivesNoEvent) {
  FakeDocker docker("9a8b7c6d5e4f\n", fixture("cache-only.json"));
  EXPECT_TRUE(check_container_runtime_risks().empty());
  EXPECT_EQ(docker.calls().size(), 2u);
}

TEST(ContainerRiskCheck, OnlyPlainIdsOfTheListingAreInspected) {
  FakeDocker docker("  abc123  \r\nnot-an-id\nid.with.dots\nçok\n\nDEF456\n",
                    fixture("cache-only.json"));
  check_container_runtime_risks();
  EXPECT_EQ(docker.calls(), (std::vector<std::string>{"ps -q", "inspect abc123 DEF456"}));
}

TEST(ContainerRiskCheck, OnlyTheContainersExaminedAreInspected) {
  std::string listing;
  std::string inspected = "inspect";
  for (int i = 0; i < 40; ++i) {
    listing += "c" + std::to_string(i) + "\n";
    if (i < 30) inspected += " c" + std::to_string(i);
  }
  FakeDocker docker(listing, fixture("privileged-console-and-cache.json"));
  EXPECT_EQ(check_container_runtime_risks().size(), 1u);
  EXPECT_EQ(docker.calls(), (std::vector<std::string>{"ps -q", inspected}));
}

TEST(ContainerRiskCheck, NoContainersMeansNoInspection) {
  FakeDocker docker("\n  \n", fixture("privileged-console-and-cache.json"));
  EXPECT_TRUE(check_container_runtime_risks().empty());
  EXPECT_EQ(docker.calls(), std::vector<std::string>{"ps -q"});
}

TEST(ContainerRiskCheck, FailingOrMissingDockerGivesNoEvents) {
  {
    test::FakeCommandDir fakes;
    fakes.add("docker", "echo 3f4e8a9b2c1d; exit 1");
    EXPECT_TRUE(check_container_runtime_risks().empty());
  }
  {
    test::FakeCommandDir fakes;
    fakes.add("docker",
              "case \"$1\" in ps) echo 3f4e8a9b2c1d ;; *) echo 'Error: No such object' >&2; exit 1 ;; esac");
    EXPECT_TRUE(check_container_runtime_risks().empty());
  }
  {
    test::TempDir empty;
    test::ScopedEnv env;
    env.set("PATH", empty.path().string());
    EXPECT_TRUE(check_container_runtime_risks().empty());
  }
}

TEST(ContainerRiskCheck, HungDockerIsCutOffAtTheTimeOut) {
  for (std::string_view hung_call : {"ps", "inspect"}) {
    test::FakeCommandDir fakes;
    fakes.add("docker", "if [ \"$1\" = " + std::string(hung_call) +
                            " ]; then sleep 60; fi\n"
                            "case \"$1\" in ps) echo 3f4e8a9b2c1d ;; inspect) cat '" +
                            fixture("privileged-console-and-cache.json").string() + "' ;; esac");
    auto start = Clock::now();
    auto events = check_container_runtime_risks(1);
    EXPECT_LT(Clock::now() - start, 6s) << hung_call;
    EXPECT_TRUE(events.empty()) << hung_call;
  }
}

TEST(ContainerRiskCheck, LargeInspectionIsReadWhole) {
  // Thirty containers with long label lists: far more than an operator text keeps.
  std::string labels;
  for (int i = 0; i < 200; ++i) {
    if (i != 0) labels += ',';
    labels += "\"label" + std::to_string(i) + "\":\"" + std::string(20, 'v') + "\"";
  }
  std::string json = "[";
  std::string listing;
  for (int i = 0; i < 30; ++i) {
    if (i != 0) json += ',';
    json += "{\"Name\":\"/c" + std::to_string(i) + "\",\"Config\":{\"Labels\":{" + labels +
            "}},\"HostConfig\":{\"Privileged\":true}}";
    listing += "c" + std::to_string(i) + "\n";
  }
  json += "]";
  ASSERT_GT(json.size(), 200000u);
  test::TempDir dir;
  test::write_text_file(dir / "inspect.json", json);
  FakeDocker docker(listing, dir / "inspect.json");
  EXPECT_EQ(check_container_runtime_risks().size(), 30u);
}

// ---------------------------------------------------------------------------
// The findings

TEST(ContainerRiskEvents, FindingsOfOneContainer) {
  struct Case {
    std::string_view container;
    std::string_view findings;  // empty: no event
  };
  const Case cases[] = {
      {R"({"HostConfig":{"PidMode":"HOST","CapAdd":["sys_admin","NET_ADMIN","CAP_SYS_ADMIN"]}})",
       "PidMode=host, CapAdd=SYS_ADMIN"},
      {R"({"HostConfig":{"CapAdd":["all","Sys_Module","SYS_PTRACE",7,null]}})",
       "CapAdd=ALL, CapAdd=SYS_MODULE, CapAdd=SYS_PTRACE"},
      {R"({"HostConfig":{"Privileged":true,"NetworkMode":"host"},"Mounts":[{"Source":"/"}]})",
       "Privileged=true, NetworkMode=host, HostMount=/"},
      {R"({"Mounts":[{"Source":"/etc/"},{"Source":"/etc/ssh"},{"Source":"/ETC"},{"Source":"//"},)"
       R"({"Source":"/root///"},{"Source":"/var/run/docker.sock"},{"Source":"/var/run"}]})",
       "HostMount=/etc/, HostMount=/root///, HostMount=/var/run/docker.sock"},
      {R"({"Mounts":["/etc",{"Destination":"/etc"},{"Source":7},{"Source":"/etc"}]})",
       "HostMount=/etc"},
      {R"({"HostConfig":{"Privileged":"true","PidMode":"container:x","NetworkMode":true}})", ""},
      {R"({"HostConfig":{"CapAdd":"SYS_ADMIN"},"Mounts":{"Source":"/"}})", ""},
      {R"({"HostConfig":"privileged","Mounts":null})", ""},
      {R"({"Privileged":true,"PidMode":"host"})", ""},
  };
  for (const Case& c : cases) {
    auto events = events_of("[" + std::string(c.container) + "]");
    if (c.findings.empty()) {
      EXPECT_TRUE(events.empty()) << c.container;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.container;
    EXPECT_EQ(events[0].command_line, std::string(c.findings)) << c.container;
    EXPECT_EQ(events[0].summary, "Konteyner kaçış riski (container): " + std::string(c.findings));
  }
}

TEST(ContainerRiskEvents, ContainerNames) {
  struct Case {
    std::string_view name_member;
    std::string_view summary_name;
    std::optional<std::string> process_name;
  };
  const Case cases[] = {
      {R"("Name":"/web",)", "web", "web"},
      {R"("Name":"//nested/name",)", "nested/name", "nested/name"},
      {R"("Name":"///",)", "", std::nullopt},
      {R"("Name":"/-",)", "-", std::nullopt},
      {R"("Name":"/  padded  ",)", "  padded  ", "padded"},
      {R"("Name":42,)", "container", "container"},
      {"", "container", "container"},
  };
  for (const Case& c : cases) {
    auto events =
        events_of("[{" + std::string(c.name_member) + R"("HostConfig":{"Privileged":true}}])");
    ASSERT_EQ(events.size(), 1u) << c.name_member;
    EXPECT_EQ(events[0].summary,
              "Konteyner kaçış riski (" + std::string(c.summary_name) + "): Privileged=true");
    EXPECT_EQ(events[0].process_name, c.process_name) << c.name_member;
  }
}

TEST(ContainerRiskEvents, TextsAreCutInCharacters) {
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "ğ";
  std::string mounts;
  for (int i = 0; i < 40; ++i) mounts += std::string(i == 0 ? "" : ",") + R"({"Source":"/etc"})";
  auto events = events_of(R"([{"Name":"/)" + long_name + R"(","HostConfig":{"Privileged":true},)" +
                          R"("Mounts":[)" + mounts + "]}]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(count_scalars(events[0].summary), kMaxContainerRiskSummaryScalars);
  EXPECT_TRUE(events[0].summary.starts_with("Konteyner kaçış riski (ğğ"));
  ASSERT_TRUE(events[0].process_name);
  EXPECT_EQ(count_scalars(*events[0].process_name), kMaxContainerNameScalars);
  ASSERT_TRUE(events[0].command_line);
  EXPECT_EQ(count_scalars(*events[0].command_line), kMaxContainerFindingsScalars);
  EXPECT_TRUE(events[0].command_line->starts_with("Privileged=true, HostMount=/etc, "));
}

TEST(ContainerRiskEvents, OnlyTheFirstThirtyContainersAreExamined) {
  std::string json = "[";
  for (int i = 0; i < 31; ++i) {
    json += std::string(i == 0 ? "" : ",") + R"({"Name":"/c)" + std::to_string(i) +
            R"(","HostConfig":{"Privileged":true}})";
  }
  json += "]";
  auto events = events_of(json);
  ASSERT_EQ(events.size(), 30u);
  EXPECT_EQ(events.front().process_name, "c0");
  EXPECT_EQ(events.back().process_name, "c29");
}

TEST(ContainerRiskEvents, ContainersKeepTheirOrderAndOddElementsFindNothing) {
  auto events = events_of(
      R"([{"Name":"/a","HostConfig":{"Privileged":true}}, 5, "text", null, [],)"
      R"( {"Name":"/b"}, {"Name":"/c","HostConfig":{"NetworkMode":"Host"}}])");
  EXPECT_EQ(command_lines(events), (std::vector<std::string>{"Privileged=true", "NetworkMode=host"}));
  EXPECT_EQ(events[1].process_name, "c");
}

TEST(ContainerRiskEvents, OutputThatIsNotAnArrayGivesNothing) {
  for (std::string_view text :
       {"", "not json", R"({"Name":"/a","HostConfig":{"Privileged":true}})", "[", "null"}) {
    EXPECT_TRUE(events_of(text).empty()) << text;
  }
}

TEST(ContainerIdsFromListing, KeepsTrimmedAlphanumericLines) {
  EXPECT_EQ(container_ids_from_listing("a1\n  B2  \r\n\nc-3\nd_4\ne5é\n\tf6\t\ng7"),
            (std::vector<std::string>{"a1", "B2", "f6", "g7"}));
  EXPECT_TRUE(container_ids_from_listing("").empty());
}

}  // namespace
}  // namespace tarvexo::portal
