#include "detection/ioc_hunt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "detection/yara/yara_test_support.hpp"
#include "foundation/crypto.hpp"
#include "foundation/text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tarvexo::detection {
namespace {

namespace fs = std::filesystem;

// A child process of the test, killed and reaped when the test ends.
class Child {
 public:
  Child(const fs::path& program, std::vector<std::string> argv) {
    std::vector<char*> raw;
    for (std::string& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, raw.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Until the child's own program runs (its executable is no longer the test's).
[[nodiscard]] bool wait_for_exec(pid_t pid, const fs::path& exe) {
  for (int i = 0; i < 500; ++i) {
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == exe) return true;
    ::usleep(10'000);
  }
  return false;
}

class IocHunt : public ::testing::Test {
 protected:
  IocHunt() { env_.set("TMPDIR", tmp_.path().string()); }

  static json::Value hunt(const json::Value& payload) {
    const ActionResult result = run_ioc_hunt(payload);
    EXPECT_TRUE(result.ok) << result.message;
    auto parsed = json::parse(result.message);
    EXPECT_TRUE(parsed.has_value()) << result.message;
    return parsed ? *parsed : json::Value();
  }

  static std::vector<std::string> hits(const json::Value& payload) {
    return hunt(payload).at("hits").get<std::vector<std::string>>();
  }

  test::TempDir tmp_;
  test::TempDir tree_;
  test::ScopedEnv env_;
};

TEST_F(IocHunt, RefusesAbsentEmptyAndOversizedValues) {
  const std::string refusal = "Geçersiz veya boş IOC değeri.";
  const std::optional<json::Value> refused[] = {
      std::nullopt,
      json::Value::array(),
      json::Value{{"ioc_type", "process"}},
      json::Value{{"ioc_value", "  \t "}},
      json::Value{{"ioc_value", 42}},
      json::Value{{"ioc_value", 42}, {"value", "sshd"}},
      json::Value{{"ioc_type", "sha256"}, {"ioc_value", std::string(261, 'a')}},
      json::Value{{"ioc_type", "yara_pattern"}, {"ioc_value", std::string(32769, 'q')}},
  };
  for (const auto& payload : refused) {
    EXPECT_EQ(run_ioc_hunt(payload), (ActionResult{false, refusal}))
        << (payload ? payload->dump() : "none");
  }
}

TEST_F(IocHunt, NormalisesTheTypeAndKeepsTheValueAsSent) {
  const std::string content = "hunted content";
  test::write_text_file(tree_ / "file", content);
  const std::string digest = ascii_uppercase(sha256_hex(content));
  const json::Value result = hunt({{"ioc_type", " SHA256 "}, {"ioc_value", " " + digest + " "},
                                   {"scan_dir", " " + tree_.path().string() + " "}});
  EXPECT_EQ(result.dump(), json::Value({{"hits", {"sha256:" + (tree_ / "file").string()}},
                                        {"ioc", digest},
                                        {"ioc_type", "sha256"}})
                               .dump());
  EXPECT_EQ(run_ioc_hunt(json::Value{{"value", "no-such-process-name-x"}}).message,
            R"({"hits":[],"ioc":"no-such-process-name-x","ioc_type":"process"})");
  EXPECT_EQ(run_ioc_hunt(json::Value{{"ioc_type", "mutex"}, {"ioc_value", "Global\\x"}}).message,
            R"({"hits":[],"ioc":"Global\\x","ioc_type":"mutex"})");
  const std::string pattern(32768, 'q');
  EXPECT_EQ(hits({{"ioc_type", "yara_pattern"}, {"ioc_value", pattern}, {"scan_dir", tree_.path().string()}}),
            std::vector<std::string>{});
}

TEST_F(IocHunt, PathTypesTestOnlyThatPath) {
  fs::create_directory(tree_ / "dir");
  const std::string dir = (tree_ / "dir").string();
  EXPECT_EQ(hits({{"ioc_type", "path"}, {"ioc_value", dir}}), std::vector<std::string>{"path:" + dir});
  EXPECT_EQ(hits({{"ioc_type", "filename"}, {"ioc_value", dir + "/missing"}}), std::vector<std::string>{});
}

TEST_F(IocHunt, HashesFilesUpTo8MiBInTheFirstFiveLevels) {
  const std::string content(kMaxHuntFileBytes, 'h');
  const std::string digest = sha256_hex(content);
  test::write_text_file(tree_ / "8mib", content);
  test::write_text_file(tree_ / "1/2/3/4/fifth", content);
  test::write_text_file(tree_ / "1/2/3/4/5/sixth", content);
  test::write_text_file(tree_ / "too-large", content + "h");
  const std::string big_digest = sha256_hex(content + "h");
  ASSERT_EQ(::mkfifo((tree_ / "1/fifo").c_str(), 0600), 0);
  std::vector<std::string> found = hits({{"ioc_type", "hash"}, {"ioc_value", digest}, {"scan_dir", tree_.path().string()}});
  std::ranges::sort(found);
  EXPECT_EQ(found, (std::vector<std::string>{"sha256:" + (tree_ / "1/2/3/4/fifth").string(),
                                             "sha256:" + (tree_ / "8mib").string()}));
  EXPECT_EQ(hits({{"ioc_type", "hash"}, {"ioc_value", big_digest}, {"scan_dir", tree_.path().string()}}),
            std::vector<std::string>{});
}

TEST_F(IocHunt, AScanDirWithDotDotSearchesTheTemporaryDirectory) {
  test::write_text_file(tmp_ / "in-tmp", "tmp content");
  test::write_text_file(tree_ / "in-tree", "tmp content");
  const json::Value payload{{"ioc_type", "sha256"},
                            {"ioc_value", sha256_hex(std::string_view("tmp content"))},
                            {"scan_dir", tree_.path().string() + "/../" + tree_.path().filename().string()}};
  EXPECT_EQ(hits(payload), std::vector<std::string>{"sha256:" + (tmp_ / "in-tmp").string()});
}

TEST_F(IocHunt, StopsAt25Hits) {
  for (int i = 0; i < 30; ++i) test::write_text_file(tree_ / ("f" + std::to_string(i)), "same");
  EXPECT_EQ(hits({{"ioc_type", "hash"}, {"ioc_value", sha256_hex(std::string_view("same"))},
                  {"scan_dir", tree_.path().string()}})
                .size(),
            25u);
  EXPECT_EQ(hits({{"ioc_type", "yara_pattern"}, {"ioc_value", "same"}, {"scan_dir", tree_.path().string()}}).size(),
            25u);
}

TEST_F(IocHunt, YaraSkipsLinkedPathsAndEmptyFilesWhereHashingDoesNot) {
  const std::string marker = "linked-" + std::to_string(::getpid()) + "-marker";
  test::write_text_file(tree_ / "real/payload", marker);
  fs::create_directory_symlink(tree_ / "real", tree_ / "linked");
  const std::string linked_root = (tree_ / "linked").string();
  EXPECT_EQ(hits({{"ioc_type", "hash"}, {"ioc_value", sha256_hex(marker)}, {"scan_dir", linked_root}}),
            std::vector<std::string>{"sha256:" + linked_root + "/payload"});
  EXPECT_EQ(hits({{"ioc_type", "yara_pattern"}, {"ioc_value", marker}, {"scan_dir", linked_root}}),
            std::vector<std::string>{});

  test::write_text_file(tree_ / "small/empty", "");
  test::write_text_file(tree_ / "small/five", "12345");
  ASSERT_EQ(::mkfifo((tree_ / "small/fifo").c_str(), 0600), 0);
  EXPECT_EQ(hits({{"ioc_type", "yara_pattern"},
                  {"ioc_value", "rule small { condition: filesize < 100 }"},
                  {"scan_dir", (tree_ / "small").string()}}),
            std::vector<std::string>{"yara:" + (tree_ / "small/five").string()});
}

TEST_F(IocHunt, FindsAChildByTheDomainInItsArguments) {
  const std::string domain = "c2-" + std::to_string(::getpid()) + ".Example.test";
  // The domain as the program's own name in its arguments: no grandchild outlives the test.
  const fs::path sleep = fs::canonical("/bin/sleep");
  Child child(sleep, {domain, "30"});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(wait_for_exec(child.pid(), sleep));
  const std::string expected = "proc:sleep (pid=" + std::to_string(child.pid()) + ")";
  for (const char* type : {"domain", "cmdline", "ip"}) {
    EXPECT_EQ(hits({{"ioc_type", type}, {"ioc_value", ascii_uppercase(domain)}}), std::vector<std::string>{expected})
        << type;
  }
}

TEST_F(IocHunt, TestsTheExecutablesOfRunningProcesses) {
  test::TempDir programs;
  const std::string marker = "TARVEXO" + std::string("-yara-proc-") + std::to_string(::getpid());
  const fs::path copy = programs / "marked-sleep";
  fs::copy_file(fs::canonical("/bin/sleep"), copy);
  {
    std::ofstream out(copy, std::ios::binary | std::ios::app);
    out << marker;
  }
  fs::permissions(copy, fs::perms::owner_all);
  Child child(copy, {copy.string(), "30"});
  ASSERT_GT(child.pid(), 0);
  ASSERT_TRUE(wait_for_exec(child.pid(), copy));
  EXPECT_EQ(hits({{"ioc_type", "yara_pattern"}, {"ioc_value", marker}, {"scan_dir", tree_.path().string()}}),
            std::vector<std::string>{"yara-proc:" + copy.string()});
  // Inside the searched tree it is found as a file and not tested again.
  EXPECT_EQ(hits({{"ioc_type", "yara_pattern"}, {"ioc_value", marker}, {"scan_dir", programs.path().string()}}),
            std::vector<std::string>{"yara:" + copy.string()});
}

TEST_F(IocHunt, ADeeplyNestedRuleAnswersOnASmallStack) {
  test::write_text_file(tree_ / "file", "content");
  const std::string rule =
      "rule deep { condition: " + std::string(16000, '(') + "true" + std::string(16000, ')') + " }";
  ASSERT_LE(rule.size(), kMaxYaraPatternBytes);
  ActionResult result;
  ASSERT_TRUE(test::run_on_small_stack([&] {
    result = run_ioc_hunt(
        json::Value{{"ioc_type", "yara_pattern"}, {"ioc_value", rule}, {"scan_dir", tree_.path().string()}});
  }));
  EXPECT_TRUE(result.ok) << result.message;
}

}  // namespace
}  // namespace tarvexo::detection
