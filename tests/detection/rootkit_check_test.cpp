#include "detection/rootkit_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/system_root.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::detection {
namespace {

namespace fs = std::filesystem;

class RootkitCheck : public ::testing::Test {
 protected:
  fs::path daemons() const { return platform::system_path("/Library/LaunchDaemons"); }
  fs::path agents() const { return platform::system_path("/Library/LaunchAgents"); }
  static std::string plist(std::string_view program) {
    return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n"
           "<key>ProgramArguments</key><array><string>" +
           std::string(program) + "</string></array>\n</dict></plist>\n";
  }
  test::TempSystemRoot root_;
};

constexpr std::string_view kInjected = "macOS LaunchItem DYLD_INSERT_LIBRARIES enjeksiyonu: ";
constexpr std::string_view kHidden = "macOS LaunchItem gizli/geçici çalıştırılabilir referansı: ";

struct MarkerCase {
  std::string name;
  std::string content;
  std::string_view expected;  // empty: no finding
};

TEST_F(RootkitCheck, EachMarkerAndWhatIsNotExamined) {
  const std::string injection =
      "<key>EnvironmentVariables</key><dict><key>DYLD_INSERT_LIBRARIES</key>"
      "<string>/usr/lib/x.dylib</string></dict>" +
      plist("/tmp/.runner");
  const std::vector<MarkerCase> cases = {
      {"a.inject.plist", injection, kInjected},
      {"b.hidden.plist", plist("/.hidden/agent"), kHidden},
      {"c.vartmp.plist", plist("/private/var/tmp/.x"), kHidden},
      {"d.tmp.plist", plist("/usr/bin/env /tmp/.y"), kHidden},
      {"e.clean.plist", plist("/usr/local/bin/tool"), {}},
      {"Example.PLIST", injection, {}},
      {".plist", injection, {}},
      {"f.binary.plist", std::string("bplist00\xd1\x01\x02\xff\xfe", 13) + injection, {}},
      {"g.plist.txt", injection, {}},
  };
  for (const MarkerCase& c : cases) test::write_text_file(daemons() / c.name, c.content);
  // Named like a property list, a FIFO is passed over rather than waited on.
  ASSERT_EQ(::mkfifo((daemons() / "h.fifo.plist").c_str(), 0600), 0);

  const auto events = scan_launch_items_for_rootkits();
  for (const MarkerCase& c : cases) {
    const std::string path = (daemons() / c.name).string();
    const auto found = std::ranges::find(events, path, [](const auto& e) { return e.command_line; });
    ASSERT_EQ(found != events.end(), !c.expected.empty()) << c.name;
    if (found == events.end()) continue;
    EXPECT_EQ(found->summary, std::string(c.expected) + path);
    EXPECT_EQ(found->rule_code, "rootkit_suspected");
    EXPECT_EQ(found->channel, "Rootcheck");
    EXPECT_EQ(found->count, 1u);
  }
  EXPECT_EQ(events.size(), 4u);
}

TEST_F(RootkitCheck, AtMostTwoHundredEntriesPerDirectory) {
  for (int i = 0; i < 250; ++i) {
    test::write_text_file(agents() / ("item" + std::to_string(i) + ".plist"), plist("/tmp/.x"));
  }
  EXPECT_EQ(scan_launch_items_for_rootkits().size(), 200u);
}

TEST_F(RootkitCheck, CleanResultAndFindingsAsCompactSortedJson) {
  EXPECT_EQ(run_rootkit_scan(), (ActionResult{true, R"({"clean":true,"count":0,"findings":[]})"}));
  test::write_text_file(agents() / "evil.plist", "DYLD_INSERT_LIBRARIES");
  const std::string path = (agents() / "evil.plist").string();
  const std::string expected =
      R"({"clean":false,"count":1,"findings":[{"channel":"Rootcheck","command_line":")" + path +
      R"(","count":1,"rule_code":"rootkit_suspected","summary":"macOS LaunchItem DYLD_INSERT_LIBRARIES enjeksiyonu: )" +
      path + R"("}]})";
  EXPECT_EQ(run_rootkit_scan(), (ActionResult{true, expected}));
}

TEST_F(RootkitCheck, SummaryIsCutAtFourHundredCharacters) {
  fs::path deep = root_.path();
  for (int i = 0; i < 4; ++i) deep /= std::string(100, 'd');
  fs::create_directories(deep);
  platform::set_system_root(deep);
  test::write_text_file(daemons() / "x.plist", "/tmp/.x");
  const auto events = scan_launch_items_for_rootkits();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].command_line, (daemons() / "x.plist").string());
  const std::string full = std::string(kHidden) + *events[0].command_line;
  ASSERT_GT(full.size(), 420u);
  // 400 characters: seven of the prefix's take two bytes each.
  EXPECT_EQ(events[0].summary, full.substr(0, 407));
  platform::set_system_root(root_.path());
}

TEST(OptionalJsonString, NullWhenAbsent) {
  json::Value object = json::Value::object();
  set_optional_json_string(object, "a", std::string("x"));
  set_optional_json_string(object, "b", std::nullopt);
  EXPECT_EQ(object.dump(), R"({"a":"x","b":null})");
}

}  // namespace
}  // namespace tarvexo::detection
