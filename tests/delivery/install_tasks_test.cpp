// The install tasks of this build: a missing payload and every install are refused
// with the platform's own texts; none claims an install.
#include <gtest/gtest.h>

#include <chrono>

#include "delivery/install_tasks.hpp"
#include "foundation/runtime.hpp"

namespace tarvexo::delivery {
namespace {

using namespace std::chrono_literals;
using Runner = boost::asio::awaitable<actions::ActionResult> (*)(SharedHttpClient,
                                                                std::optional<json::Value>);

TEST(InstallTasks, RefuseWithTheirOwnTexts) {
  struct Case {
    Runner runner;
    std::optional<json::Value> payload;
    std::string_view expected;
  };
  const json::Value some = {{"url", "https://x/p.pkg"}, {"sha256", std::string(64, 'a')}};
  const Case cases[] = {
      {&run_catalog_app_task, std::nullopt, "Katalog uygulama yükü eksik."},
      {&run_catalog_app_task, some, "Bu paket türü mevcut işletim sisteminde desteklenmiyor."},
      {&run_msi_url_task, std::nullopt, "MSI yükü eksik."},
      {&run_msi_url_task, some, "MSI kurulumu yalnızca Windows cihazlarda desteklenir."},
      {&run_offline_patch_task, std::nullopt, "Çevrimdışı yama yükü eksik."},
      {&run_offline_patch_task, some, "Çevrimdışı yama paketi bu platformda desteklenmiyor."},
  };
  Runtime runtime;
  for (const auto& c : cases) {
    auto result = runtime.run_until_complete(c.runner(nullptr, c.payload), 10s);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->message, c.expected);
  }
}

}  // namespace
}  // namespace tarvexo::delivery
