// Host enforcement of a DLP policy: the domain normaliser, the hosts block and its
// file, and the browser extension files, on a temporary system root.
#include "dlp/dlp_host_enforcement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/text.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::dlp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChrome = "Library/Application Support/Google/Chrome";
constexpr std::string_view kEdge = "Library/Application Support/Microsoft Edge";
constexpr std::string_view kBrave = "Library/Application Support/BraveSoftware/Brave-Browser";
constexpr std::string_view kEnforcedExtensionId = "abcdefghijklmnopabcdefghijklmnop";
constexpr std::string_view kUsbNoteAllow =
    "USB kontrol kuralı kaydedildi (mod=allow; donanım sürücü kilidi bu OS'te yalnızca "
    "Windows/Linux).";

std::vector<std::string> numbered_domains(int count) {
  std::vector<std::string> out;
  for (int n = 0; n < count; ++n) out.push_back("files" + std::to_string(n) + ".example");
  return out;
}

std::string block_of(const std::vector<std::string>& lines) {
  std::string out = std::string(kHostsBlockStart) + "\n";
  for (const auto& line : lines) out += line + "\n";
  return out + std::string(kHostsBlockEnd) + "\n";
}

ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

TEST(NormalizeBlockedDomain, AcceptsPlainDomainNamesOnly) {
  const RefusedDomainNames& refused = refused_domain_names();
  ASSERT_FALSE(refused.service_domain.empty());
  ASSERT_FALSE(refused.os_update_domain.empty());
  ASSERT_FALSE(refused.infrastructure_hosts.empty());
  const std::string other_infrastructure = refused.infrastructure_hosts.front();

  const struct {
    std::string entry;
    std::optional<std::string> expected;
  } cases[] = {
      {" \t*.*.Drive.EXAMPLE.com\xE2\x80\x83", "drive.example.com"},
      {"box.example", "box.example"},
      {"www.box.example", "www.box.example"},
      {"my-files.example", "my-files.example"},
      {"a.io", "a.io"},
      {"a.b", std::nullopt},
      {std::string(116, 'a') + ".com", std::string(116, 'a') + ".com"},
      {std::string(117, 'a') + ".com", std::nullopt},
      {"localdomain", std::nullopt},
      {"", std::nullopt},
      {"*.", std::nullopt},
      {"*.*.", std::nullopt},
      {".box.example", std::nullopt},
      {"box..example", std::nullopt},
      {"box.example.", std::nullopt},
      {"box_files.example", std::nullopt},
      {"b\xC3\xBCro.example", std::nullopt},
      {"box.example/path", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"010.0.0.1", "010.0.0.1"},
      {"256.0.0.1", "256.0.0.1"},
      {"::1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"::ffff:10.0.0.1", std::nullopt},
      {"localhost", std::nullopt},
      {"LOCALHOST.localdomain", std::nullopt},
      {refused.service_domain, std::nullopt},
      {"cdn." + refused.service_domain, std::nullopt},
      {"*.a.b." + ascii_lowercase(refused.service_domain), std::nullopt},
      {"x" + refused.service_domain, "x" + refused.service_domain},
      {refused.os_update_domain, std::nullopt},
      {"dl." + refused.os_update_domain, std::nullopt},
      {other_infrastructure, std::nullopt},
      {"files." + other_infrastructure, "files." + other_infrastructure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_blocked_domain(c.entry), c.expected) << c.entry;
  }
  for (const auto& host : refused.service_hosts) {
    EXPECT_EQ(normalize_blocked_domain(host), std::nullopt);
  }
  for (const auto& host : refused.infrastructure_hosts) {
    EXPECT_EQ(normalize_blocked_domain(host), std::nullopt);
  }
}

TEST(RewriteHostsBlockSection, ReplacesEveryOldBlockWithOneAtTheEnd) {
  const std::vector<std::string> one = {"box.example"};
  const std::string one_block = block_of({"0.0.0.0 box.example", "0.0.0.0 www.box.example"});
  std::vector<std::string> block_of_100;
  for (const auto& domain : numbered_domains(100)) {
    block_of_100.push_back("0.0.0.0 " + domain);
    block_of_100.push_back("0.0.0.0 www." + domain);
  }
  const struct {
    const char* name;
    std::string current;
    std::vector<std::string> entries;
    std::string expected;
  } cases[] = {
      {"new block after one blank line", "127.0.0.1 localhost\n", one,
       "127.0.0.1 localhost\n\n" + one_block},
      {"empty file gets only the block", "", one, one_block},
      {"www entry gives one line, refused ones none", "a\n",
       {"www.box.example", "10.0.0.1", "bad_name.example"},
       "a\n\n" + block_of({"0.0.0.0 www.box.example"})},
      {"duplicates stay", "a\n", {"box.example", "BOX.example"},
       "a\n\n" + block_of({"0.0.0.0 box.example", "0.0.0.0 www.box.example",
                           "0.0.0.0 box.example", "0.0.0.0 www.box.example"})},
      {"only the first 100 of 150", "a\n", numbered_domains(150), "a\n\n" + block_of(block_of_100)},
      {"two old blocks, lines between kept in order",
       "a\n# TARVEXO-DLP-CLOUD-START\n0.0.0.0 old.example\n# TARVEXO-DLP-CLOUD-END\nb\n"
       "# TARVEXO-DLP-CLOUD-START\n0.0.0.0 older.example\n# TARVEXO-DLP-CLOUD-END\nc\n",
       one, "a\nb\nc\n\n" + one_block},
      {"markers with blanks around them",
       "a\n  # TARVEXO-DLP-CLOUD-START\t\n0.0.0.0 old.example\n # TARVEXO-DLP-CLOUD-END \n", one,
       "a\n\n" + one_block},
      {"a marker in another case is an ordinary line",
       "# tarvexo-dlp-cloud-start\n0.0.0.0 mine.example\n", {},
       "# tarvexo-dlp-cloud-start\n0.0.0.0 mine.example\n"},
      {"CRLF line ends become LF", "a\r\nb\r\n\r\n", one, "a\nb\n\n" + one_block},
      {"no accepted entry removes the block and the blank line before it",
       "a\n\n" + one_block, {"localhost"}, "a\n"},
      {"empty list trims trailing empty lines only", "a\n\nb\n\n\r\n", {}, "a\n\nb\n"},
      {"a missing final break is added", "a\n\nb", {}, "a\n\nb\n"},
      {"nothing left gives an empty text", one_block, {}, ""},
  };
  for (const auto& c : cases) {
    auto rewritten = rewrite_hosts_block_section(c.current, c.entries);
    ASSERT_TRUE(rewritten) << c.name;
    EXPECT_EQ(*rewritten, c.expected) << c.name;
    // What the rewrite produced is already in its final form.
    EXPECT_EQ(rewrite_hosts_block_section(*rewritten, c.entries).value_or(""), *rewritten)
        << c.name;
  }
}

TEST(RewriteHostsBlockSection, RefusesAStartMarkerWithoutAnEndMarker) {
  const std::vector<std::string> one = {"box.example"};
  EXPECT_FALSE(rewrite_hosts_block_section("a\n# TARVEXO-DLP-CLOUD-START\nb\n", one));
  EXPECT_FALSE(rewrite_hosts_block_section(
      "# TARVEXO-DLP-CLOUD-START\n# TARVEXO-DLP-CLOUD-END\n# TARVEXO-DLP-CLOUD-START\n", {}));
}

class HostsFile : public ::testing::Test {
 protected:
  // The plain layout: no root links.
  HostLayout layout() const { return {root_.path(), {}}; }
  fs::path hosts() const { return root_ / "etc/hosts"; }

  Result<std::size_t> apply(const std::vector<std::string>& entries, const HostLayout& where) {
    return apply_hosts_cloud_block(entries, where, files_, take_host_enforcement_ticket(files_));
  }

  test::TempDir root_;
  DlpHostFiles files_;
};

TEST_F(HostsFile, AMacShapedRootIsWrittenWhereTheFileReallyIs) {
  static constexpr platform::RootLink kMacLinks[] = {{"etc", "private/etc"}};
  test::write_text_file(root_ / "private/etc/hosts", "127.0.0.1 localhost\n");
  fs::create_directory_symlink("private/etc", root_ / "etc");

  auto count = apply({"box.example", "drive.example"}, {root_.path(), kMacLinks});
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(*count, 2u);
  EXPECT_TRUE(fs::is_symlink(root_ / "etc"));
  EXPECT_NE(test::read_text_file(root_ / "private/etc/hosts").find("0.0.0.0 www.drive.example\n"),
            std::string::npos);
  EXPECT_EQ(test::names_containing(root_ / "private/etc", ".tmp."), std::vector<std::string>{});

  // Without the table the same link is someone else's: refused.
  auto refused = apply({"box.example"}, layout());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kHostsLinkRefused);
}

TEST_F(HostsFile, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
  static constexpr platform::RootLink kMacLinks[] = {{"etc", "private/etc"}};
  test::write_text_file(root_ / "elsewhere/hosts", "keep\n");
  // /etc leads somewhere the system would not put it.
  fs::create_directory_symlink("elsewhere", root_ / "etc");
  auto moved = apply({"box.example"}, {root_.path(), kMacLinks});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, kHostsLinkRefused);

  // The file itself is a link.
  fs::remove(root_ / "etc");
  fs::create_directories(root_ / "etc");
  fs::create_symlink(root_ / "elsewhere/hosts", hosts());
  auto linked = apply({"box.example"}, layout());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, kHostsLinkRefused);
  EXPECT_EQ(test::read_text_file(root_ / "elsewhere/hosts"), "keep\n");
}

TEST_F(HostsFile, TextItCannotRewriteSafelyStaysUntouched) {
  const struct {
    const char* name;
    std::string text;
    std::string detail;
  } cases[] = {
      {"not UTF-8", "127.0.0.1 h\xFF\xFEst\n", "not UTF-8 text"},
      {"unterminated block", "a\n# TARVEXO-DLP-CLOUD-START\n10.0.0.5 server\n",
       "block start marker without an end marker"},
  };
  for (const auto& c : cases) {
    test::write_text_file(hosts(), c.text);
    auto result = apply({"box.example"}, layout());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, std::string(kHostsUpdateFailedPrefix) + c.detail) << c.name;
    EXPECT_EQ(test::read_text_file(hosts()), c.text) << c.name;
  }
}

TEST_F(HostsFile, ARewriteKeepsModeAndOwnerAndASecondRunWritesNothing) {
  test::write_text_file(hosts(), "127.0.0.1 localhost\r\n");
  ASSERT_EQ(::chmod(hosts().c_str(), 0640), 0);
  const bool as_root = ::geteuid() == 0;
  if (as_root) ASSERT_EQ(::chown(hosts().c_str(), 4321, 4322), 0);

  auto first = apply(numbered_domains(150), layout());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, 150u);
  struct stat info {};
  ASSERT_EQ(::stat(hosts().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  if (as_root) {
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 4322u);
  }
  const std::string text = test::read_text_file(hosts());
  EXPECT_TRUE(text.starts_with("127.0.0.1 localhost\n\n# TARVEXO-DLP-CLOUD-START\n"));
  EXPECT_NE(text.find("files99.example\n"), std::string::npos);
  EXPECT_EQ(text.find("files100.example"), std::string::npos);

  const ino_t written = inode_of(hosts());
  auto second = apply(numbered_domains(150), layout());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 150u);
  EXPECT_EQ(inode_of(hosts()), written);
}

TEST_F(HostsFile, AMissingFileIsCreatedReadableByAll) {
  fs::create_directories(root_ / "etc");
  auto nothing = apply({}, layout());
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(fs::exists(hosts()));

  ASSERT_TRUE(apply({"box.example"}, layout()));
  EXPECT_EQ(test::file_mode(hosts()), 0644u);
  EXPECT_EQ(test::read_text_file(hosts()),
            block_of({"0.0.0.0 box.example", "0.0.0.0 www.box.example"}));
}

TEST_F(HostsFile, ARunOlderThanOneAlreadyFinishedChangesNothing) {
  test::write_text_file(hosts(), "a\n");
  const HostEnforcementTicket older = take_host_enforcement_ticket(files_);
  const HostEnforcementTicket newer = take_host_enforcement_ticket(files_);
  const std::vector<std::string> newer_list = {"new.example"};
  const std::vector<std::string> older_list = {"old.example"};
  ASSERT_TRUE(apply_hosts_cloud_block(newer_list, layout(), files_, newer));
  auto late = apply_hosts_cloud_block(older_list, layout(), files_, older);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, 1u);
  EXPECT_NE(test::read_text_file(hosts()).find("new.example"), std::string::npos);
  EXPECT_EQ(test::read_text_file(hosts()).find("old.example"), std::string::npos);
}

DlpPolicyConfig extension_policy() {
  DlpPolicyConfig policy;
  policy.enabled = true;
  policy.browser_dlp_enabled = true;
  policy.browser_dlp_token = " ";
  policy.extension_id = " " + std::string(kEnforcedExtensionId) + "\n";
  policy.extension_update_url = "  https://portal.example/ext/update.xml ";
  return policy;
}

TEST(ExtensionDeployment, IsDueOnlyForAUsablePolicy) {
  EXPECT_TRUE(is_extension_deployment_due(extension_policy()));
  const struct {
    const char* name;
    void (*change)(DlpPolicyConfig&);
    bool due;
  } cases[] = {
      {"off", [](DlpPolicyConfig& p) { p.enabled = false; }, false},
      {"AI governance alone",
       [](DlpPolicyConfig& p) {
         p.browser_dlp_enabled = false;
         p.ai_governance_enabled = true;
       },
       true},
      {"neither browser nor AI", [](DlpPolicyConfig& p) { p.browser_dlp_enabled = false; }, false},
      {"no token", [](DlpPolicyConfig& p) { p.browser_dlp_token.clear(); }, false},
  };
  for (const auto& c : cases) {
    DlpPolicyConfig policy = extension_policy();
    c.change(policy);
    EXPECT_EQ(is_extension_deployment_due(policy), c.due) << c.name;
  }

  const struct {
    std::string id;
    bool valid;
  } identifiers[] = {
      {std::string(kEnforcedExtensionId), true},     {" " + std::string(kEnforcedExtensionId) + "\t", true},
      {std::string(31, 'a') + "q", false},   {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},         {std::string(32, 'A'), false},
      {"../../../../etc/passwd", false},     {"", false},
  };
  for (const auto& c : identifiers) {
    EXPECT_EQ(is_valid_extension_id(c.id), c.valid) << c.id;
    DlpPolicyConfig policy = extension_policy();
    policy.extension_id = c.id;
    EXPECT_EQ(is_extension_deployment_due(policy), c.valid) << c.id;
  }

  const struct {
    std::string url;
    bool due;
  } addresses[] = {
      {"http://127.0.0.1", true},
      {"http://localhost:9/u", true},
      {"http://127.0.0.", false},
      {"https://", true},
      {"https:/", false},
      {"http://portal.example/u.xml", false},
      {"ftp://portal.example/u.xml", false},
      {"https://" + std::string(292, 'a'), true},
      {"https://" + std::string(293, 'a'), false},
      {"https://a.example/\"x", false},
      {"https://a.example/'x", false},
      {"https://a.example/ x", false},
      {"https://a.example/;x", false},
      {"https://a.example/<x>", false},
      {"https://a.example/\\x", false},
      {"https://a.example/\x7fx", false},
      {"https://a.example/\tx", false},
      {"https://\xC3\xBC.example/", true},
  };
  for (const auto& c : addresses) {
    DlpPolicyConfig policy = extension_policy();
    policy.extension_update_url = c.url;
    EXPECT_EQ(is_extension_deployment_due(policy), c.due) << c.url;
  }
}

class ExtensionFiles : public ::testing::Test {
 protected:
  fs::path file_in(std::string_view browser) const {
    return root_ / browser / "External Extensions" / (std::string(kEnforcedExtensionId) + ".json");
  }
  Result<std::string> deploy(const DlpPolicyConfig& policy) {
    return deploy_browser_extension_policy(policy, {root_.path(), {}}, files_, take_host_enforcement_ticket(files_));
  }
  test::TempDir root_;
  DlpHostFiles files_;
};

TEST_F(ExtensionFiles, OnlyInstalledBrowsersGetTheFile) {
  fs::create_directories(root_ / kChrome);
  auto result = deploy(extension_policy());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "macOS tarayıcı eklenti politikası güncellendi (1 tarayıcı).");
  EXPECT_EQ(test::read_text_file(file_in(kChrome)),
            "{\n  \"external_update_url\": \"https://portal.example/ext/update.xml\"\n}");
  EXPECT_EQ(test::file_mode(file_in(kChrome)), 0644u);
  EXPECT_FALSE(fs::exists(root_ / kEdge));
  EXPECT_FALSE(fs::exists(root_ / kBrave));
}

TEST_F(ExtensionFiles, APolicyNoLongerDueRemovesTheFilesOfItsIdentifier) {
  for (auto browser : {kChrome, kEdge, kBrave}) fs::create_directories(root_ / browser);
  ASSERT_EQ(deploy(extension_policy()).value_or(""),
            "macOS tarayıcı eklenti politikası güncellendi (3 tarayıcı).");
  fs::remove(file_in(kEdge));

  DlpPolicyConfig off = extension_policy();
  off.browser_dlp_token.clear();
  EXPECT_EQ(deploy(off).value_or(""), "macOS tarayıcı eklenti politikası güncellendi (2 tarayıcı).");
  for (auto browser : {kChrome, kEdge, kBrave}) {
    EXPECT_FALSE(fs::exists(file_in(browser))) << browser;
  }
}

TEST_F(ExtensionFiles, AnInvalidIdentifierTouchesNothing) {
  fs::create_directories(root_ / kChrome / "External Extensions");
  const fs::path other = root_ / kChrome / "External Extensions" / "other.json";
  test::write_text_file(other, "{}");
  DlpPolicyConfig policy = extension_policy();
  policy.extension_id = "../../../../../etc/passwd";
  EXPECT_EQ(deploy(policy).value_or(""), "macOS tarayıcı eklenti politikası güncellendi (0 tarayıcı).");
  policy.enabled = false;
  EXPECT_EQ(deploy(policy).value_or(""), "macOS tarayıcı eklenti politikası güncellendi (0 tarayıcı).");
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(ExtensionFiles, AFolderReachedThroughALinkIsSkipped) {
  fs::create_directories(root_ / "elsewhere");
  fs::create_directories(root_ / "Library/Application Support/Google");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / kChrome);
  EXPECT_EQ(deploy(extension_policy()).value_or(""),
            "macOS tarayıcı eklenti politikası güncellendi (0 tarayıcı).");
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST(UsbControlRule, EchoesTheModeWhileThePolicyIsOn) {
  DlpPolicyConfig policy;
  policy.enabled = true;
  policy.usb_mode = " Block\t";
  EXPECT_EQ(record_usb_control_rule(policy).value_or(""),
            "USB kontrol kuralı kaydedildi (mod=block; donanım sürücü kilidi bu OS'te yalnızca "
            "Windows/Linux).");
  policy.enabled = false;
  EXPECT_EQ(record_usb_control_rule(policy).value_or(""), kUsbNoteAllow);
}

}  // namespace
}  // namespace tarvexo::dlp
