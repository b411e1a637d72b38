#include "host/machine_settings.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "foundation/json.hpp"
#include "support/file_access.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo {
namespace {
namespace fs = std::filesystem;
using test::read_text_file;
using test::TempSystemRoot;
using test::write_text_file;

TEST(NormalizePortalUrl, AcceptsAndRefuses) {
  const std::string long_host = "https://" + std::string(248, 'a') + ".com";  // 260 bytes
  const std::string at_limit = "https://" + std::string(248, 'a');           // 256 bytes
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://portal.example.com", "https://portal.example.com"},
      {"  https://portal.example.com/api/v1///  ", "https://portal.example.com/api/v1"},
      {"\u00a0https://p.example\u2003", "https://p.example"},  // Unicode white space
      {"https://P.Example.COM:8443/Path?q=1#f", "https://P.Example.COM:8443/Path?q=1#f"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"http://[::1]:9000/x", "http://[::1]:9000/x"},
      {at_limit, at_limit},
      {at_limit + "///", at_limit},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://portal.example.com", std::nullopt},
      {"http://localhost", std::nullopt},
      {"HTTPS://portal.example.com", std::nullopt},
      {"ftp://portal.example.com", std::nullopt},
      {"https://user@portal.example.com", std::nullopt},
      {"https://user:pw@portal.example.com/path", std::nullopt},
      {"https://@portal.example.com", std::nullopt},
      {"http://127.0.0.1:8080@evil.example", std::nullopt},
      {"http://localhost:3000.evil.example", std::nullopt},
      {"https://portal.example.com:99999", std::nullopt},
      {"https://[2001:db8::1", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https:////", std::nullopt},
      {at_limit + "b", std::nullopt},
      {long_host, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"portal.example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_portal_url(c.input), c.expected);
  }
}

// An "@" after the authority (in the path, query or fragment) is not a user part.
TEST(NormalizePortalUrl, OnlyTheAuthorityIsCheckedForAnAt) {
  EXPECT_EQ(normalize_portal_url("https://p.example/a@b"), "https://p.example/a@b");
  EXPECT_EQ(normalize_portal_url("https://p.example?a@b"), "https://p.example?a@b");
  EXPECT_EQ(normalize_portal_url("https://p.example#a@b"), "https://p.example#a@b");
  EXPECT_EQ(normalize_portal_url("https://[2001:db8::1]:8443/x"), "https://[2001:db8::1]:8443/x");
}

class MachineSettingsTest : public ::testing::Test {
 protected:
  TempSystemRoot root_;
  fs::path file_ = root_.path() / "etc/tarvexo/machine.json";
};

TEST_F(MachineSettingsTest, LivesAtTheFixedPathUnderTheSystemRoot) {
  EXPECT_EQ(machine_settings_path(), file_);
}

TEST_F(MachineSettingsTest, MissingFileReadsAbsentAndFirstWriteCreatesIt) {
  EXPECT_EQ(read_machine_setting("enroll_key"), std::nullopt);
  ASSERT_TRUE(write_machine_settings({{"enroll_key", "ABCDEFGHIJKLMNOPQRST"}}));
  EXPECT_EQ(read_text_file(file_), "{\n  \"enroll_key\": \"ABCDEFGHIJKLMNOPQRST\"\n}");
  EXPECT_EQ(test::file_mode(file_), 0600u);
  EXPECT_EQ(read_machine_setting("enroll_key"), "ABCDEFGHIJKLMNOPQRST");
}

TEST_F(MachineSettingsTest, WrittenFormIsSortedTwoSpacePrettyWithoutFinalNewline) {
  ASSERT_TRUE(write_machine_settings({{machine_setting::agent_mode, "full"}}));
  ASSERT_TRUE(write_machine_settings({{machine_setting::enroll_key, "K"}}));
  ASSERT_TRUE(write_machine_settings({{"Zeta", "z"}, {"_x", "u"}}));
  EXPECT_EQ(read_text_file(file_),
            "{\n  \"Zeta\": \"z\",\n  \"_x\": \"u\",\n  \"agent_mode\": \"full\",\n"
            "  \"enroll_key\": \"K\"\n}");
}

TEST_F(MachineSettingsTest, LaterPairWithTheSameKeyWins) {
  ASSERT_TRUE(write_machine_settings({{"portal", "https://a"}, {"portal", "https://b"}}));
  EXPECT_EQ(read_machine_setting("portal"), "https://b");
}

TEST_F(MachineSettingsTest, ValuesRoundTripExactly) {
  const std::string value = "  quote \" back\\slash\nline\ttab çğış \u0001 ";
  ASSERT_TRUE(write_machine_settings({{"server", value}}));
  EXPECT_EQ(read_machine_setting("server"), value);
  EXPECT_EQ(json::parse(read_text_file(file_)).value()["server"], value);
}

TEST_F(MachineSettingsTest, OnlyNonEmptyStringsReadAsPresentButEveryMemberIsKept) {
  write_text_file(file_, R"({"empty": "", "number": 7, "flag": true, "list": [1], "isolated": "1"})");
  for (const char* key : {"empty", "number", "flag", "list", "missing"}) {
    EXPECT_EQ(read_machine_setting(key), std::nullopt) << key;
  }
  EXPECT_EQ(read_machine_setting("isolated"), "1");

  ASSERT_TRUE(write_machine_settings({{"isolated", "0"}}));
  auto document = json::parse(read_text_file(file_)).value();
  EXPECT_EQ(document, json::parse(R"({"empty": "", "number": 7, "flag": true, "list": [1],
                                      "isolated": "0"})").value());
}

TEST_F(MachineSettingsTest, DocumentsThatAreNotObjectsAreReplaced) {
  for (const char* text : {"{not json", "[\"enroll_key\"]", "\"text\"", "42", "null", "",
                           R"({"enroll_key": "a", "enroll_key": "b"})"}) {
    SCOPED_TRACE(text);
    write_text_file(file_, text);
    EXPECT_EQ(read_machine_setting("enroll_key"), std::nullopt);
    ASSERT_TRUE(write_machine_settings({{"agent_mode", "siem"}}));
    EXPECT_EQ(read_text_file(file_), "{\n  \"agent_mode\": \"siem\"\n}");
  }
}

TEST_F(MachineSettingsTest, AFileThatCannotBeReadFailsTheWriteAndIsKept) {
  const std::string before = R"({"enroll_key": "KEEP", "siem_device_id": "123456789"})";
  write_text_file(file_, before);
  ::chmod(file_.c_str(), 0);
  {
    test::WithoutFileAccessOverride as_ordinary_user;
    EXPECT_EQ(read_machine_setting("enroll_key"), std::nullopt);
    auto written = write_machine_settings({{"agent_mode", "full"}});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find("Permission denied"), std::string::npos)
        << written.error().message;
  }
  EXPECT_EQ(read_text_file(file_), before);
  EXPECT_TRUE(test::names_containing(file_.parent_path(), ".tmp.").empty());
}

// A writer that dies between writing its temporary file and renaming it leaves the
// temporary behind; readers and later writers still see the complete old file.
TEST_F(MachineSettingsTest, CrashBeforeTheRenameLeavesTheOldFileIntact) {
  ASSERT_TRUE(write_machine_settings({{"enroll_key", "OLDKEY"}, {"siem_device_id", "123456789"}}));
  const std::string before = read_text_file(file_);
  const fs::path crashed_writer = file_.parent_path() / "machine.json.tmp.999999";
  const fs::path own_stale = file_.parent_path() / ("machine.json.tmp." + std::to_string(::getpid()));
  write_text_file(crashed_writer, "{\n  \"enroll_key\": \"NEW");
  write_text_file(own_stale, "{\n  \"enr");

  EXPECT_EQ(read_text_file(file_), before);
  EXPECT_EQ(read_machine_setting("enroll_key"), "OLDKEY");

  ASSERT_TRUE(write_machine_settings({{"agent_mode", "full"}}));
  EXPECT_EQ(read_machine_setting("enroll_key"), "OLDKEY");
  EXPECT_EQ(read_machine_setting("siem_device_id"), "123456789");
  EXPECT_EQ(read_machine_setting("agent_mode"), "full");
  EXPECT_FALSE(fs::exists(own_stale));
}

// A write that cannot complete (here: the directory became read-only, so the
// temporary file cannot be made) changes nothing.
TEST_F(MachineSettingsTest, FailedWriteLeavesTheOldFileIntact) {
  ASSERT_TRUE(write_machine_settings({{"enroll_key", "OLDKEY"}}));
  const std::string before = read_text_file(file_);
  ::chmod(file_.parent_path().c_str(), 0555);
  {
    test::WithoutFileAccessOverride as_ordinary_user;
    EXPECT_FALSE(write_machine_settings({{"enroll_key", "NEWKEY"}}));
  }
  EXPECT_EQ(read_text_file(file_), before);
  EXPECT_TRUE(test::names_containing(file_.parent_path(), ".tmp.").empty());
}

TEST_F(MachineSettingsTest, ReplacesALinkInsteadOfWritingThroughIt) {
  fs::create_directories(file_.parent_path());
  write_text_file(root_.path() / "victim", R"({"other": "x"})");
  fs::create_symlink(root_.path() / "victim", file_);
  EXPECT_FALSE(write_machine_settings({{"enroll_key", "K"}}));
  EXPECT_EQ(read_text_file(root_.path() / "victim"), R"({"other": "x"})");
}

TEST_F(MachineSettingsTest, DirectoryThatCannotBeCreatedIsReported) {
  write_text_file(root_.path() / "etc", "a file where a directory belongs");
  EXPECT_FALSE(write_machine_settings({{"enroll_key", "K"}}));
}

TEST_F(MachineSettingsTest, ConcurrentWritersInTheProcessKeepEveryKey) {
  constexpr int kThreads = 8;
  constexpr int kKeysEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kKeysEach; ++k) {
        std::string key = "t" + std::to_string(t) + "_" + std::to_string(k);
        EXPECT_TRUE(write_machine_settings({{key, "v"}})) << key;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto document = json::parse(read_text_file(file_)).value();
  EXPECT_EQ(document.size(), static_cast<std::size_t>(kThreads * kKeysEach));
}

// A second agent process (for example one run to enrol while the daemon runs)
// must not drop the keys the first one writes at the same time.
TEST_F(MachineSettingsTest, ConcurrentWriterProcessesKeepEveryKey) {
  constexpr int kProcesses = 4;
  constexpr int kKeysEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int k = 0; k < kKeysEach; ++k) {
        std::string key = "p" + std::to_string(p) + "_" + std::to_string(k);
        if (!write_machine_settings({{key, "v"}})) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto document = json::parse(read_text_file(file_)).value();
  EXPECT_EQ(document.size(), static_cast<std::size_t>(kProcesses * kKeysEach));
}

}  // namespace
}  // namespace tarvexo
