// The install tasks with their packages in a private store, a fake `installer` first
// on PATH and an injected installed-software list and winget action.
#include "delivery/install_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "foundation/crypto.hpp"
#include "foundation/runtime.hpp"
#include "support/fake_commands.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::delivery {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Runner = boost::asio::awaitable<ActionResult> (*)(SharedHttpClient, std::optional<json::Value>,
                                                       InstallTaskEnvironment);

const std::string kPackage = "pkg payload";
const std::string kHash = sha256_hex(std::string_view(kPackage));

TEST(SilentInstallArgs, SplitsAndRefuses) {
  using Args = std::vector<std::string>;
  const std::pair<std::string, Args> accepted[] = {
      {"", {}},
      {"   ", {}},
      {"/S  /quiet", {"/S", "/quiet"}},
      {R"(--dir "C:\Program Files\App" x)", {"--dir", R"(C:\Program Files\App)", "x"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"('single' back\slash)", {"'single'", R"(back\slash)"}},
      {"é ü", {"é", "ü"}},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12",
                                                  "13", "14", "15", "16"}},
  };
  for (const auto& [text, args] : accepted) {
    auto parsed = parse_silent_install_args(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, args) << text;
  }
  const std::pair<std::string, std::string_view> refused[] = {
      {std::string(257, 'a'), "Sessiz kurulum argümanları 256 karakteri aşamaz."},
      {std::string(250, 'a') + " ; " + std::string(4, 'b'), "Sessiz kurulum argümanları 256 karakteri aşamaz."},
      {"a;b", "Sessiz kurulum argümanları yasaklı karakter içeriyor."},
      {"a\tb", "Sessiz kurulum argümanları yasaklı karakter içeriyor."},
      {"$HOME", "Sessiz kurulum argümanları yasaklı karakter içeriyor."},
      {"a|b", "Sessiz kurulum argümanları yasaklı karakter içeriyor."},
      {"`x`", "Sessiz kurulum argümanları yasaklı karakter içeriyor."},
      {"a \"\" b", "Boş tırnaklı kurulum argümanı geçersiz."},
      {"a \"b", "Sessiz kurulum argümanlarında kapanmamış tırnak var."},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", "En fazla 16 sessiz kurulum argümanı belirtilebilir."},
  };
  for (const auto& [text, message] : refused) {
    auto parsed = parse_silent_install_args(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, message) << text;
  }
}

class InstallTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_.add_recorder("installer", 0, "installer: The install was successful.");
  }

  InstallTaskEnvironment environment() {
    InstallTaskEnvironment environment;
    environment.fetch = {.config_dir = dir_.path(), .stored_settings = [] { return peercache::DeliveryPolicyConfig{}; }};
    environment.installed_apps = [apps = apps_, listings = listings_] {
      ++*listings;
      return *apps;
    };
    environment.winget_install = [calls = winget_calls_](const std::optional<json::Value>& payload) {
      ++*calls;
      return ActionResult{true, "brew: " + payload->at("package_id").get<std::string>()};
    };
    return environment;
  }
  ActionResult run(Runner runner, std::optional<json::Value> payload) {
    auto result = runtime_.run_until_complete(runner(nullptr, std::move(payload), environment()), 30s);
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : ActionResult{};
  }
  ActionResult run_text(Runner runner, const std::string& payload) { return run(runner, *json::parse(payload)); }
  void store_package() { test::write_text_file(dir_ / "pkg-cache" / kHash, kPackage); }
  // Work directories left behind ("pkg-" and 32 hexadecimal digits; not the store).
  std::vector<std::string> work_dirs() const {
    auto names = test::names_containing(dir_.path(), "pkg-");
    std::erase(names, "pkg-cache");
    return names;
  }
  std::vector<std::string> installer_calls() const { return fakes_.recorded_calls("installer"); }

  static std::string catalog(std::string_view type, std::string_view extra = "") {
    return R"({"installer_type":")" + std::string(type) + R"(","url":"","sha256":")" + kHash + "\"" +
           std::string(extra) + "}";
  }

  test::TempDir dir_;
  test::FakeCommandDir fakes_;
  Runtime runtime_;
  std::shared_ptr<std::vector<inventory::InstalledApp>> apps_ = std::make_shared<std::vector<inventory::InstalledApp>>();
  std::shared_ptr<std::atomic<int>> listings_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> winget_calls_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(InstallTasksTest, MissingPayloadsAndBadFields) {
  const std::tuple<Runner, std::optional<json::Value>, std::string_view> cases[] = {
      {&run_catalog_app_task_in, std::nullopt, "Katalog uygulama yükü eksik."},
      {&run_msi_url_task_in, std::nullopt, "MSI yükü eksik."},
      {&run_offline_patch_task_in, std::nullopt, "Çevrimdışı yama yükü eksik."},
      {&run_catalog_app_task_in, *json::parse(catalog("dmg")), "Desteklenmeyen katalog kurulum türü."},
      {&run_catalog_app_task_in, json::Value("pkg"), "Desteklenmeyen katalog kurulum türü."},
      {&run_catalog_app_task_in, *json::parse(catalog("winget", R"(,"silent_args":"/S;rm")")),
       "Sessiz kurulum argümanları yasaklı karakter içeriyor."},
      {&run_msi_url_task_in, *json::parse(R"({"url":"https://x.example/a.msi"})"),
       "MSI SHA-256 doğrulama özeti eksik veya geçersiz."},
  };
  for (const auto& [runner, payload, message] : cases) {
    const ActionResult result = run(runner, payload);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, message);
  }
  EXPECT_EQ(*winget_calls_, 0);
  EXPECT_TRUE(installer_calls().empty());
}

TEST_F(InstallTasksTest, PkgFromTheStoreNamesItsSource) {
  store_package();
  const ActionResult result = run_text(&run_catalog_app_task_in, catalog(" PKG ", R"(,"silent_args":"/quiet")"));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "installer: The install was successful.\n(kaynak: yerel önbellek)");
  const auto calls = installer_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("[-pkg][" + dir_.path().string() + "/pkg-")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with("/package.pkg][-target][/]")) << calls[0];
  EXPECT_TRUE(work_dirs().empty());
}

TEST_F(InstallTasksTest, AFailedInstallerIsNotConfirmed) {
  store_package();
  fakes_.add_recorder("installer", 1, "installer: Error - the package is damaged.");
  const ActionResult result = run_text(&run_catalog_app_task_in,
                                  catalog("pkg", R"(,"force_reinstall":true,)"
                                                 R"("detection_rule":{"type":"installed_app","name_contains":"App"})"));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "installer: Error - the package is damaged.");
  EXPECT_EQ(*listings_, 0);
  EXPECT_TRUE(work_dirs().empty());
}

TEST_F(InstallTasksTest, DetectionBeforeAndAfter) {
  const std::string rule = R"(,"detection_rule":{"type":"installed_app","name_contains":"Demo App"})";
  apps_->push_back({"Demo App", "2.1", {}, {}});
  ActionResult result = run_text(&run_catalog_app_task_in, catalog("pkg", rule));
  EXPECT_EQ(result, (ActionResult{true, "Zaten kurulu: Demo App (2.1)"}));
  EXPECT_TRUE(installer_calls().empty());

  // Forced: fetched and installed, and the same rule confirms it.
  store_package();
  result = run_text(&run_catalog_app_task_in, catalog("pkg", rule + R"(,"force_reinstall":true)"));
  EXPECT_TRUE(result.ok) << result.message;
  EXPECT_EQ(installer_calls().size(), 1u);

  apps_->clear();
  result = run_text(&run_catalog_app_task_in, catalog("pkg", rule));
  EXPECT_EQ(result, (ActionResult{false, "Kurulum çalıştırıldı ancak tespit kuralı doğrulanamadı ('Demo App' kurulu "
                                         "yazılımlarda bulunamadı)."}));

  result = run_text(&run_catalog_app_task_in,
               catalog("pkg", R"(,"detection_rule":{"type":"installed_app","name_contains":"x"})"));
  EXPECT_EQ(result, (ActionResult{false, "Uygulama adı eşleşmesi 2 ile 120 karakter arasında olmalıdır."}));
}

TEST_F(InstallTasksTest, WingetGoesToTheAction) {
  const ActionResult result =
      run_text(&run_catalog_app_task_in, R"({"installer_type":"winget","package_id":"firefox","silent_args":"/S"})");
  EXPECT_EQ(result, (ActionResult{true, "brew: firefox"}));
  EXPECT_EQ(*winget_calls_, 1);

  // Without the action handed in the type is refused, not attempted.
  InstallTaskEnvironment without = environment();
  without.winget_install = nullptr;
  auto refused = runtime_.run_until_complete(
      run_catalog_app_task_in(nullptr, *json::parse(R"({"installer_type":"winget","package_id":"firefox"})"),
                              std::move(without)),
      30s);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(*refused, (ActionResult{false, std::string(kPackageTypeUnsupported)}));
  EXPECT_EQ(*winget_calls_, 1);
}

TEST_F(InstallTasksTest, PackagesThisPlatformCannotInstallAreFetchedThenRefused) {
  store_package();
  const std::tuple<Runner, std::string, std::string_view> cases[] = {
      {&run_catalog_app_task_in, catalog("exe"), "Bu paket türü mevcut işletim sisteminde desteklenmiyor."},
      {&run_msi_url_task_in, R"({"url":"","sha256":")" + kHash + "\"}",
       "MSI kurulumu yalnızca Windows cihazlarda desteklenir."},
      {&run_offline_patch_task_in,
       R"({"kb":"KB5001","package_type":"MSU","url":"https://repo.example/kb.msu","sha256":")" + kHash + "\"}",
       "Çevrimdışı yama paketi bu platformda desteklenmiyor."},
  };
  for (const auto& [runner, payload, message] : cases) {
    EXPECT_EQ(run_text(runner, payload), (ActionResult{false, std::string(message)})) << payload;
  }
  EXPECT_TRUE(work_dirs().empty());
  EXPECT_TRUE(installer_calls().empty());
}

TEST_F(InstallTasksTest, PatchFieldsAreCheckedBeforeAnySource) {
  store_package();
  const std::string sha = R"(,"sha256":")" + kHash + "\"";
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"kb":")" + std::string(41, 'K') + R"(","package_type":"msu","url":"https://r.example/p")" + sha + "}",
       "Geçersiz KB / yama kimliği."},
      {R"({"kb":"KB/1","package_type":"msu","url":"https://r.example/p")" + sha + "}", "Geçersiz KB / yama kimliği."},
      {R"({"kb":"KB1","package_type":"exe","url":"https://r.example/p")" + sha + "}",
       "Desteklenmeyen yerel yama türü (msu/cab/deb/rpm olmalı)."},
      {R"({"kb":"KB1","package_type":"cab","url":"http://r.example/p")" + sha + "}",
       "Yalnızca HTTPS yerel depo URL adresi kabul edilir."},
      {R"({"kb":"KB1","package_type":"cab","url":"https://r.example/p","sha256":"abc"})",
       "64 karakterli SHA-256 doğrulama özeti eksik veya geçersiz."},
  };
  for (const auto& [payload, message] : cases) {
    EXPECT_EQ(run_text(&run_offline_patch_task_in, payload), (ActionResult{false, std::string(message)})) << payload;
  }
  EXPECT_TRUE(work_dirs().empty());
}

}  // namespace
}  // namespace tarvexo::delivery
