// Services, packages and system updates, with recording fakes for launchctl, brew
// and softwareupdate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "actions/package_actions.hpp"
#include "support/fake_commands.hpp"

namespace tarvexo::actions {
namespace {

TEST(PackageIds, Table) {
  const std::string longest(kMaxPackageIdBytes, 'a');
  struct Case {
    std::string id;
    bool valid;
  };
  for (const auto& [id, valid] : std::vector<Case>{{"a", false},
                                                   {"jq", true},
                                                   {" jq ", true},
                                                   {longest, true},
                                                   {longest + "a", false},
                                                   {"-rf", false},
                                                   {"a-b", true},
                                                   {"gcc@12", false},
                                                   {"lib+x.y_z", true},
                                                   {"a b", false},
                                                   {"ş1", false},
                                                   {"", false}}) {
    EXPECT_EQ(is_valid_package_id(id), valid) << id;
  }
}

TEST(ProductCodes, Table) {
  const std::string code = "{1a2B3c4D-5e6F-7a8B-9c0D-1e2F3a4B5c6D}";
  EXPECT_TRUE(is_valid_msi_product_code(code));
  EXPECT_TRUE(is_valid_msi_product_code(" " + code + " "));
  std::string beyond_f = code;
  beyond_f[5] = 'G';
  EXPECT_FALSE(is_valid_msi_product_code(beyond_f));
  EXPECT_EQ(find_non_hex_in_guid(beyond_f), 5u);
  EXPECT_FALSE(is_valid_msi_product_code(code.substr(1, 36)));
  std::string no_dash = code;
  no_dash[14] = 'a';
  EXPECT_FALSE(is_valid_msi_product_code(no_dash));
  EXPECT_FALSE(is_valid_msi_product_code(code + "0"));
  EXPECT_EQ(find_non_hex_in_guid(code), std::nullopt);
}

TEST(UpdateListing, HeaderLinesGiveNothing) {
  EXPECT_EQ(json::dump_compact(parse_software_update_list(
                "Software Update Tool\n\nFinding available software\r\n--- x\nS | Name\nListing...\n")),
            R"({"total":0,"updates":[]})");
}

TEST(UpdateListing, LabelLinesAreSkippedAndTitleLinesKept) {
  const std::string listing =
      "Software Update Tool\n\nFinding available software\nSoftware Update found the following new or "
      "updated software:\n* Label: macOS Sonoma 14.5-23F79\n\tTitle: macOS Sonoma 14.5, Version: 14.5, Size: "
      "6774402K, Recommended: YES, Action: restart,\n";
  EXPECT_EQ(json::dump_compact(parse_software_update_list(listing)),
            R"({"total":2,"updates":[)"
            R"({"category":"OS Package","kb":"Software","reboot":false,"severity":"","size_mb":0.0,)"
            R"("title":"Software Update found the following new or updated software:"},)"
            R"({"category":"OS Package","kb":"Title","reboot":false,"severity":"","size_mb":0.0,)"
            R"("title":"Title: macOS Sonoma 14.5, Version: 14.5, Size: 6774402K, Recommended: YES, Actio"}]})");
}

TEST(UpdateListing, TokensAreCleanedAndEntriesCapped) {
  std::string listing = "Listing...\n";
  for (int i = 0; i < 45; ++i) listing += "**pkg" + std::to_string(i) + "!?/jammy 1.0 amd64\n";
  const auto record = parse_software_update_list(listing);
  EXPECT_EQ(record["total"], 40);
  ASSERT_EQ(record["updates"].size(), 40u);
  EXPECT_EQ(record["updates"][0]["kb"], "pkg0");
  EXPECT_EQ(record["updates"][39]["title"], "**pkg39!?/jammy 1.0 amd64");
  EXPECT_EQ(parse_software_update_list(std::string(60, 'k') + "\n")["updates"][0]["kb"], std::string(48, 'k'));
  EXPECT_EQ(parse_software_update_list("*** \n!!!\n")["total"], 0);
}

class WithFakes : public ::testing::Test {
 protected:
  test::FakeCommandDir fakes_;
};

TEST_F(WithFakes, ServiceActionsRunLaunchctl) {
  fakes_.add_recorder("launchctl");
  EXPECT_EQ(service_action(json::Value{{"name", " com.example.web "}, {"action", "restart"}}),
            (ActionResult{true, "macOS launchd servis işlemi tamamlandı: com.example.web (restart)."}));
  EXPECT_TRUE(service_action(json::Value{{"name", "com.example.web"}, {"action", "start"}}).ok);
  EXPECT_TRUE(service_action(json::Value{{"name", "com.example.web"}, {"action", "stop"}}).ok);
  EXPECT_EQ(fakes_.recorded_calls("launchctl"),
            (std::vector<std::string>{"[kickstart][-k][system/com.example.web]",
                                      "[kickstart][-k][system/com.example.web]",
                                      "[kill][SIGTERM][system/com.example.web]"}));

  const ActionResult invalid{false, "Geçersiz servis adı veya eylem."};
  EXPECT_EQ(service_action(json::Value{{"name", "com.example.web"}, {"action", "Restart"}}), invalid);
  EXPECT_EQ(service_action(json::Value{{"name", "tarvexo-agent"}, {"action", "stop"}}), invalid);
  EXPECT_EQ(service_action(json::Value{{"name", "-x"}, {"action", "stop"}}), invalid);
  EXPECT_EQ(service_action(std::nullopt), invalid);
  EXPECT_EQ(fakes_.recorded_calls("launchctl").size(), 3u);
}

TEST_F(WithFakes, ServiceFailuresQuoteTheErrorOutput) {
  fakes_.add_recorder("launchctl", 113, "ignored", " Could not find service \xff \n");
  EXPECT_EQ(service_action(json::Value{{"name", "com.x"}, {"action", "stop"}}),
            (ActionResult{false, "launchctl başarısız (com.x): Could not find service \uFFFD"}));
}

TEST(ServiceActionWithoutLaunchctl, AnswersTheStartFailure) {
  test::FakeCommandDir fakes;
  test::ScopedEnv path;
  path.set("PATH", fakes.path().string());
  EXPECT_EQ(service_action(json::Value{{"name", "com.x"}, {"action", "stop"}}).message.rfind(
                "launchctl çalıştırılamadı: ", 0),
            0u);
}

TEST_F(WithFakes, PackagesGoThroughBrew) {
  fakes_.add_recorder("brew", 1, "Error: No available formula");
  EXPECT_EQ(winget_install(json::Value{{"package_id", " wget "}}),
            (ActionResult{false, "Error: No available formula"}));
  EXPECT_EQ(winget_uninstall(json::Value{{"package_id", "@x"}}),
            (ActionResult{false, "Geçersiz paket kimliği (package_id)."}));
  EXPECT_EQ(fakes_.recorded_calls("brew"), (std::vector<std::string>{"[install][wget]"}));
}

TEST_F(WithFakes, UpdateScanExitCodes) {
  // The fake answers the cached form (--no-scan) and the scanning form with their
  // own status and listing.
  struct Case {
    int cached_status;
    int scanning_status;
    std::vector<std::string> calls;
    bool ok;
    int total;  // when ok
  };
  const std::vector<std::string> cached_only = {"[-l][--no-scan]"};
  const std::vector<std::string> both = {"[-l][--no-scan]", "[-l]"};
  const Case cases[] = {
      {0, 0, cached_only, true, 1},
      // 100 means "updates available": listed once, never scanned again.
      {100, 0, cached_only, true, 1},
      {100, 1, cached_only, true, 1},
      // Any other status of the cached form falls back to a scan, whose status counts.
      {1, 0, both, true, 1},
      {1, 100, both, true, 1},
      {1, 1, both, false, 0},
      {2, 100, both, true, 1},
  };
  for (const Case& c : cases) {
    const std::string trace = "cached " + std::to_string(c.cached_status) + ", scanning " +
                              std::to_string(c.scanning_status);
    const auto record_file = fakes_.path() / "calls";
    std::filesystem::remove(record_file);
    fakes_.add("softwareupdate",
               "args=''; for a in \"$@\"; do args=\"$args[$a]\"; done; echo \"$args\" >> '" +
                   record_file.string() + "'\n"
                   "case \"$*\" in *--no-scan*) printf 'X-1 Version: 1\\n'; exit " +
                   std::to_string(c.cached_status) + " ;; esac\n"
                   "printf 'X-1 Version: 1\\n'; exit " + std::to_string(c.scanning_status) + "\n");
    const auto scan = windows_update_scan(std::nullopt);
    std::vector<std::string> calls;
    std::ifstream in(record_file);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    EXPECT_EQ(calls, c.calls) << trace;
    ASSERT_EQ(scan.ok, c.ok) << trace << ": " << scan.message;
    if (!c.ok) {
      EXPECT_EQ(scan, (ActionResult{false, "Güncelleme taraması başarısız: X-1 Version: 1"})) << trace;
      continue;
    }
    const auto record = json::parse(scan.message);
    ASSERT_TRUE(record.has_value()) << trace;
    EXPECT_EQ((*record)["total"], c.total) << trace;
    EXPECT_EQ((*record)["updates"][0]["kb"], "X-1") << trace;
  }
}

TEST_F(WithFakes, CatalogueUninstallRefusals) {
  struct Case {
    json::Value payload;
    std::string message;
  };
  const std::string code = "{1a2B3c4D-5e6F-7a8B-9c0D-1e2F3a4B5c6D}";
  for (const auto& c : std::vector<Case>{
           {{{"installer_type", "MSI"}, {"product_code", code}}, "MSI kaldırma yalnızca Windows cihazlarda desteklenir."},
           {{{"installer_type", "msi"}, {"product_code", code.substr(1)}}, "Geçersiz MSI ProductCode GUID değeri."},
           {{{"installer_type", "deb"}, {"package_id", "curl"}}, "Bu paket türü yalnızca Linux cihazlarda kaldırılabilir."},
           {{{"installer_type", "rpm"}}, "Geçersiz paket kimliği (package_id)."},
           {{{"installer_type", "pkg"}}, "Bu uygulama türü için otomatik kaldırma yapılandırılmamış."},
           {json::Value::object(), "Bu uygulama türü için otomatik kaldırma yapılandırılmamış."},
           {json::Value::array(), "Bu uygulama türü için otomatik kaldırma yapılandırılmamış."},
       }) {
    EXPECT_EQ(uninstall_catalog_app(c.payload), (ActionResult{false, c.message})) << c.payload.dump();
  }
}

}  // namespace
}  // namespace tarvexo::actions
