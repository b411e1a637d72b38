#include "dlp/dlp_discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvexo::dlp {
namespace {

namespace fs = std::filesystem;

class DlpDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("dlp-discovery-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  json::Value scan(const std::vector<json::Value>& paths) {
    json::Value payload = json::Value::object();
    payload["paths"] = paths;
    const auto result = run_dlp_discovery_scan(default_dlp_policy(), payload);
    EXPECT_TRUE(result.ok);
    EXPECT_LE(result.message.find('\n'), std::string::npos);
    return json::Value::parse(result.message);
  }

  fs::path root_;
};

TEST_F(DlpDiscovery, StopsAtTheFileLimit) {
  fs::create_directories(root_ / "a");
  for (int i = 0; i < 1500; ++i) write(root_ / "a" / (std::to_string(i) + ".bin"), "x");
  auto result = scan({root_.string()});
  EXPECT_EQ(result["scanned_files"], 1500);
  EXPECT_EQ(result["truncated"], false);
  write(root_ / "a" / "extra.bin", "x");
  result = scan({root_.string()});
  EXPECT_EQ(result["scanned_files"], 1500);
  EXPECT_EQ(result["truncated"], true);
}

TEST_F(DlpDiscovery, ReportsExposureAndCutsTheReply) {
  const std::string long_name(100, 'k');
  for (int i = 0; i < 40; ++i) write(root_ / (long_name + std::to_string(i) + ".txt"), "Kimlik 10000000146");
  auto result = scan({root_.string()});
  EXPECT_EQ(result["sensitive_files"], 40);
  EXPECT_EQ(result["truncated"], true);
  EXPECT_LE(result.dump().size(), kMaxDiscoveryResultBytes);
  EXPECT_GE(result["findings"].size(), 2u);
  EXPECT_LT(result["findings"].size(), 40u);

  struct Case {
    mode_t mode;
    const char* exposure;
    const char* severity;
    const char* acl;
  };
  for (const Case& c : {Case{0666, "broad_write", "critical", "mode:0666"},
                        Case{0640, "restricted", "critical", "mode:0640"},
                        Case{0660, "broad_read", "critical", "mode:0660"}}) {
    const fs::path file = root_ / "m.txt";
    write(file, "TR33 0006 1005 1978 6457 8413 26");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const FileExposure exposure = describe_file_exposure(file);
    EXPECT_EQ(exposure.exposure, c.exposure);
    EXPECT_EQ(exposure.acl_summary, c.acl);
    EXPECT_TRUE(exposure.owner.starts_with("uid:"));
  }
  const FileExposure missing = describe_file_exposure(root_ / "none");
  EXPECT_EQ(missing.owner, "unknown");
  EXPECT_EQ(missing.acl_summary, "unreadable");
}

TEST_F(DlpDiscovery, OneFindingPerFileAndLinksAreNeverWalked) {
  fs::create_directories(root_ / "real");
  const fs::path file = root_ / "real" / "m.txt";
  write(file, "TR33 0006 1005 1978 6457 8413 26 gizli");
  ::chmod(file.c_str(), 0666);
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  json::Value payload = json::Value::object();
  payload["paths"] = {(root_ / "real").string()};
  payload["custom_keywords"] = {"gizli", 3};
  payload["detect_vkn"] = "true";
  const auto result = json::Value::parse(run_dlp_discovery_scan(default_dlp_policy(), payload).message);
  ASSERT_EQ(result["findings"].size(), 1u);
  const auto& finding = result["findings"][0];
  EXPECT_EQ(finding["rule_type"], "tr_iban");
  EXPECT_EQ(finding["severity"], "critical");
  EXPECT_EQ(finding["matched_count"], 2);
  EXPECT_EQ(finding["sample_redacted"], "TR33 **** **** **** 1326");
  EXPECT_EQ(finding["exposure"], "broad_write");

  // Inside the tree a link is skipped; as a root it is refused.
  EXPECT_EQ(scan({root_.string()})["scanned_files"], 1);
  // A refused root falls back to the home folders, where a linked folder is refused too.
  fs::create_directories(root_ / "home");
  fs::create_directory_symlink(root_ / "real", root_ / "home" / "Documents");
  const char* saved_home = std::getenv("HOME");
  const std::string home_before = saved_home ? saved_home : "";
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  const auto linked = scan({(root_ / "linked").string()});
  if (saved_home) ::setenv("HOME", home_before.c_str(), 1); else ::unsetenv("HOME");
  EXPECT_EQ(linked["scanned_files"], 0);
  EXPECT_EQ(linked["truncated"], false);
}

TEST_F(DlpDiscovery, ResultKeysKeepTheirOrder) {
  DlpDiscoveryResult result;
  result.scanned_files = 2;
  result.findings.push_back({"/a", "tckn", "high", 1, "1*", "uid:0:gid:0", "mode:0644", "broad_read"});
  EXPECT_EQ(write_discovery_result_json(result),
            "{\"scanned_files\":2,\"sensitive_files\":0,\"truncated\":false,\"findings\":[{\"path\":\"/a\","
            "\"rule_type\":\"tckn\",\"severity\":\"high\",\"matched_count\":1,\"sample_redacted\":\"1*\","
            "\"owner\":\"uid:0:gid:0\",\"acl_summary\":\"mode:0644\",\"exposure\":\"broad_read\"}]}");
}

}  // namespace
}  // namespace tarvexo::dlp
