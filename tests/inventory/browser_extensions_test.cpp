#include "inventory/browser_extensions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "support/temp_dir.hpp"

namespace tarvexo::inventory {
namespace {

namespace fs = std::filesystem;
using test::TempSystemRoot;
using test::write_text_file;

constexpr std::string_view kChrome = "Library/Application Support/Google/Chrome";
constexpr std::string_view kEdge = "Library/Application Support/Microsoft Edge";
constexpr std::string_view kFirefox = "Library/Application Support/Firefox/Profiles";
constexpr std::string_view kSafari =
    "Library/Containers/com.apple.Safari/Data/Library/Safari/AppExtensions";

TEST(ExtensionManifest, NamesAndVersions) {
  struct Case {
    std::string text;
    std::optional<BrowserExtension> expected;
  };
  auto chrome = [](std::string name, std::optional<std::string> version) {
    return BrowserExtension{.browser = "Chrome", .id = "abc", .name = std::move(name),
                            .version = std::move(version)};
  };
  const Case cases[] = {
      {R"({"name":"  Tab Saver ","version":" 1.2 "})", chrome("Tab Saver", "1.2")},
      {R"({"name":"__MSG_appName__","short_name":" Short ","version":"3"})", chrome("Short", "3")},
      {R"({"name":"__MSG_appName__","short_name":"__MSG_short__"})", chrome("abc", std::nullopt)},
      {R"({"name":"  ","short_name":"  "})", chrome("abc", std::nullopt)},
      {R"({"name":"__MSG_","version":""})", chrome("abc", "")},
      {R"({"name":7,"version":2})", chrome("abc", std::nullopt)},
      {R"([1,2])", chrome("abc", std::nullopt)},
      {R"({"name":")" + std::string(150, 'n') + R"(","version":")" + std::string(40, '9') + "\"}",
       chrome(std::string(100, 'n'), std::string(32, '9'))},
      {R"({"name":)", std::nullopt},
      {R"({"name":"a","name":"b"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_extension_manifest("Chrome", "abc", c.text), c.expected) << c.text;
  }
  EXPECT_EQ(read_extension_manifest("Edge", std::string(70, 'i'), "{}")->id, std::string(64, 'i'));
}

class BrowserTree : public ::testing::Test {
 protected:
  TempSystemRoot root;
  fs::path home(std::string_view user) { return root.path() / "Users" / user; }
  void chromium(const fs::path& home, std::string_view browser_dir, std::string_view profile,
                std::string_view id, std::string_view manifest) {
    write_text_file(home / browser_dir / profile / "Extensions" / id / "1.0_0" / "manifest.json",
                    manifest);
  }
};

std::vector<BrowserExtension> sorted(std::vector<BrowserExtension> list) {
  std::ranges::sort(list, {}, [](const auto& e) { return std::tie(e.browser, e.id); });
  return list;
}

TEST_F(BrowserTree, EveryBrowserOfEveryHome) {
  const fs::path alice = home("alice");
  // One id in two profiles and two homes: the same manifest, so listing order does
  // not matter to the outcome.
  const std::string same = R"({"name":"Same","version":"1"})";
  chromium(alice, kChrome, "Default", "ext1", same);
  chromium(alice, kChrome, "Profile 1", "ext1", same);
  chromium(alice, kChrome, "Profile 1", "ext3", R"({"name":"__MSG_n__","short_name":"One"})");
  chromium(alice, kChrome, "Default", "bad", "{not json");
  chromium(alice, kChrome, "Default", "Temp", R"({"name":"Temp","version":"1"})");
  write_text_file(alice / kChrome / "Default/Extensions/latin1/1.0/manifest.json",
                  "{\"name\":\"caf\xe9\"}");
  chromium(alice, kEdge, "Default", "ext1", R"({"name":"Edge One"})");
  write_text_file(alice / kFirefox / "p1.default" / "addons.json",
                  R"({"addons":[{"id":" a@x ","version":""},{"id":"  "},{"name":"no id"},)"
                  R"({"id":"b@x","name":" B ","version":"2.0"},{"id":"a@x","name":"dup"}]})");
  write_text_file(alice / kFirefox / "p2" / "addons.json", "{");
  write_text_file(alice / kFirefox / "p3" / "addons.json", R"({"addons":{"id":"c@x"}})");
  fs::create_directories(alice / kSafari / "Blocker.appex");

  // A home that is a link to a directory is scanned; a plain file is not a home.
  const fs::path elsewhere = root.path() / "elsewhere" / "bob";
  chromium(elsewhere, kChrome, "Default", "ext1", same);
  chromium(elsewhere, kChrome, "Default", "ext2", R"({"name":"Two","version":"2"})");
  fs::create_symlink(elsewhere, home("bob"));
  write_text_file(home("notes.txt"), "x");

  std::vector<BrowserExtension> found;
  scan_browser_extensions(found);

  const std::vector<BrowserExtension> expected{
      {.browser = "Chrome", .id = "ext1", .name = "Same", .version = "1"},
      {.browser = "Chrome", .id = "ext2", .name = "Two", .version = "2"},
      {.browser = "Chrome", .id = "ext3", .name = "One", .version = std::nullopt},
      {.browser = "Edge", .id = "ext1", .name = "Edge One", .version = std::nullopt},
      {.browser = "Firefox", .id = "a@x", .name = "a@x", .version = std::nullopt},
      {.browser = "Firefox", .id = "b@x", .name = "B", .version = "2.0"},
      {.browser = "Safari", .id = "Blocker.appex", .name = "Blocker.appex", .version = std::nullopt},
  };
  // Homes and profiles come in the system's listing order; the pairs are unique.
  EXPECT_EQ(sorted(found), expected);
}

TEST_F(BrowserTree, StopsAtEightyInTheFirstChromeStep) {
  const fs::path alice = home("alice");
  for (int profile = 0; profile < 3; ++profile) {
    for (int i = 0; i < 30; ++i) {
      chromium(alice, kChrome, "P" + std::to_string(profile),
               "e" + std::to_string(profile) + "_" + std::to_string(i), "{}");
    }
  }
  chromium(alice, kEdge, "Default", "edge", "{}");
  fs::create_directories(alice / kSafari / "S.appex");
  std::vector<BrowserExtension> found;
  scan_browser_extensions(found);
  ASSERT_EQ(found.size(), kMaxBrowserExtensions);
  EXPECT_TRUE(std::ranges::all_of(found, [](const auto& e) { return e.browser == "Chrome"; }));
}

TEST_F(BrowserTree, AFifoManifestDoesNotHoldTheScan) {
  const fs::path dir = home("alice") / kChrome / "Default/Extensions/fifo/1.0";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "manifest.json").c_str(), 0644), 0);
  write_text_file(home("alice") / kFirefox / "p" / "addons.json",
                  R"({"addons":[{"id":"x@y"}]})" + std::string(kMaxExtensionFileBytes, ' '));
  std::vector<BrowserExtension> found;
  scan_browser_extensions(found);
  EXPECT_TRUE(found.empty());
}

TEST_F(BrowserTree, NoUsersFolderGivesNothing) {
  std::vector<BrowserExtension> found;
  scan_browser_extensions(found);
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace tarvexo::inventory
