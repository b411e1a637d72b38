// The lexical form of task paths and the critical-path guard over every spelling of
// the same file.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "host/critical_path_guard.hpp"

namespace tarvexo {
namespace {

TEST(NormalizeAbsolutePath, CollapsesSeparatorsDropsDotsAndRefusesTheRest) {
  const struct {
    std::string_view path;
    std::optional<std::string_view> normal;
    bool dropped_dots;
  } cases[] = {
      {"/etc/hosts", "/etc/hosts", false},
      {"//etc/hosts", "/etc/hosts", false},
      {"///etc//hosts", "/etc/hosts", false},
      {"/./etc/hosts", "/etc/hosts", true},
      {"/etc/./hosts", "/etc/hosts", true},
      {"/etc/hosts/", "/etc/hosts", false},
      {"/etc/hosts/.", "/etc/hosts", true},
      {"/", "/", false},
      {"//", "/", false},
      {"/.", "/", true},
      {"/a/.b/c.", "/a/.b/c.", false},
      {"/a/...", "/a/...", false},
      {"/a/b..c", "/a/b..c", false},
      {"etc/hosts", std::nullopt, false},
      {"./etc/hosts", std::nullopt, false},
      {"", std::nullopt, false},
      {" /etc/hosts", std::nullopt, false},
      {"/etc/../etc/hosts", std::nullopt, false},
      {"/..", std::nullopt, false},
      {"/a/..", std::nullopt, false},
      {"C:\\Windows\\x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto normal = normalize_absolute_path(c.path);
    ASSERT_EQ(normal.has_value(), c.normal.has_value()) << c.path;
    if (!normal) continue;
    EXPECT_EQ(normal->text, *c.normal) << c.path;
    EXPECT_EQ(normal->dropped_dot_steps, c.dropped_dots) << c.path;
  }
}

// Each spelling names the same file as the plain form; the plain forms are critical.
constexpr std::array<std::string_view, 8> kSpellings{
    "{}", "/{}", "/./{}", "//./{}", "///{}", "{}/", "{}/.", "{}/./",
};

std::string spelled(std::string_view pattern, std::string_view path) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, path);
  return out;
}

TEST(CriticalPathGuard, EverySpellingOfACriticalPathIsCritical) {
  for (std::string_view plain :
       {"/etc/hosts", "/etc/cron.d/x", "/Library/LaunchDaemons/x", "/private/etc/hosts", "/usr/bin/x",
        "/System/Library/x"}) {
    ASSERT_TRUE(is_critical_system_path(plain)) << plain;
    for (std::string_view pattern : kSpellings) {
      EXPECT_TRUE(is_critical_system_path(spelled(pattern, plain))) << spelled(pattern, plain);
    }
    // Inner steps too: "/etc//hosts" and "/etc/./hosts".
    std::string inner(plain);
    inner.insert(inner.find('/', 1), "/");
    EXPECT_TRUE(is_critical_system_path(inner)) << inner;
    inner.insert(inner.find('/', 1), "/.");
    EXPECT_TRUE(is_critical_system_path(inner)) << inner;
  }
  // A ".." step cannot be compared as text: counted critical.
  EXPECT_TRUE(is_critical_system_path("/tmp/../etc/hosts"));
  // What was not critical stays so in any spelling.
  for (std::string_view path : {"/etc", "//etc", "/./etc", "/private/etc", "/Users/a/x", "//Users/./a/x"}) {
    EXPECT_FALSE(is_critical_system_path(path)) << path;
  }
}

TEST(CriticalPathGuard, AFileIsCriticalByEitherNameTheRootLinksGiveIt) {
  constexpr platform::RootLink kDarwinLinks[] = {
      {"etc", "private/etc"}, {"var", "private/var"}, {"tmp", "private/tmp"}};
  EXPECT_TRUE(is_critical_system_path("/private/etc/hosts", kDarwinLinks));
  EXPECT_TRUE(is_critical_system_path("//private/./etc/sudoers", kDarwinLinks));
  EXPECT_FALSE(is_critical_system_path("/private/var/x", kDarwinLinks));
  // A name that is critical only under the link's other name.
  constexpr platform::RootLink kToSystem[] = {{"apps", "usr/bin"}};
  EXPECT_TRUE(is_critical_system_path("/apps/tool", kToSystem));
  EXPECT_TRUE(is_critical_system_path("//apps/./tool", kToSystem));
  EXPECT_FALSE(is_critical_system_path("/apps/tool", {}));
  EXPECT_FALSE(is_critical_system_path("/appsx/tool", kToSystem));
}

TEST(TaskPathCheck, DecidesOnceAndHandsBackTheCheckedForm) {
  using enum TaskPathVerdict;
  const struct {
    std::string_view path;
    CriticalPaths critical;
    TaskPathVerdict verdict;
    std::string_view checked;
  } cases[] = {
      {"/Users/a/x", CriticalPaths::refused, allowed, "/Users/a/x"},
      {"//Users/./a//x", CriticalPaths::refused, allowed, "/Users/a/x"},
      {"//etc/hosts", CriticalPaths::refused, critical, ""},
      {"/./etc/hosts", CriticalPaths::refused, critical, ""},
      {"//Library/LaunchDaemons/x", CriticalPaths::refused, critical, ""},
      {"//etc/hosts", CriticalPaths::allowed, allowed, "/etc/hosts"},
      {"etc/hosts", CriticalPaths::refused, unsafe, ""},
      {"etc/hosts", CriticalPaths::allowed, unsafe, ""},
      {"Users/a/x", CriticalPaths::allowed, unsafe, ""},
      {"/Users/a/../x", CriticalPaths::allowed, unsafe, ""},
      {"", CriticalPaths::allowed, unsafe, ""},
  };
  for (const auto& c : cases) {
    const TaskPathCheck checked = check_task_path(c.path, c.critical);
    EXPECT_EQ(checked.verdict, c.verdict) << c.path;
    EXPECT_EQ(checked.path, c.checked) << c.path;
  }
  EXPECT_EQ(check_task_path("/" + std::string(kMaxTransferPathBytes, 'a'), CriticalPaths::allowed).verdict,
            unsafe);
}

}  // namespace
}  // namespace tarvexo
