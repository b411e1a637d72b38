#include "foundation/shared_checks.hpp"

#include <gtest/gtest.h>

namespace tarvexo {
namespace {

TEST(ManageableAccountName, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"alice", true},
      {"a.b_c-d9", true},
      {"  bob  ", true},
      {"-alice", false},
      {"", false},
      {"   ", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"al ice", false},
      {"alice$", false},
      {"çağrı", false},
      {"tarvexo-svc", false},
      {"TARVEXOREMOTE", false},
      {" Tarvexo-Agent ", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_manageable_account_name(name), expected) << "'" << name << "'";
  }
}

TEST(PathMatchesExclusion, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {"*.log", "/var/log/system.log", true},
      {"*.log", "/var/log/system.log.1", false},
      {"c:/users/*/temp/*", "C:\\Users\\Ali\\Temp\\x.tmp", true},
      {"/tmp/*", "/tmp/a/b/c", true},
      {"cache", "/home/u/Cache", true},
      {"cache", "/home/cache/file", false},
      {"?", "", false},
      {"?", "a", true},
      {"***", "", true},
      {"*", "/any/path", true},
      {"", "/x", false},
      {"   ", "/x", false},
      {"regex:.*", "/a/regex:.*", true},
      {"regex:.*", "/a/regex:abc", false},
      {"regex:*", "/a/regex:abc", true},
      {"sregex:/var/log/", "/var/log/x", true},
      {"sregex:/var/log/", "/VAR/LOG/x", false},
      {"sregex:(?i)/var/log/", "/VAR/LOG/x", true},
      {"sregex:(unclosed", "/(unclosed", false},
      {"sregex:   ", "/x", false},
      {"sregex:^/a$", "/a", true},
      {"*", "/ends/with/", true},
      {"x", "/ends/with/", false},
      {"a*b", "a*b", true},
      // An asterisk facing an asterisk of the path is taken literally first, and
      // that match is not revisited.
      {"a*c", "a*bc", false},
      {"  *.TMP  ", "/x/y.tmp", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_matches_exclusion(c.pattern, c.path), c.expected)
        << "pattern '" << c.pattern << "' path '" << c.path << "'";
  }
}

TEST(PathMatchesExclusion, OversizedExpressionNeverMatchesAndCacheKeepsResults) {
  // A counted repetition that compiles far beyond the size limit.
  std::string huge = "sregex:((a{100}){100}){100}";
  EXPECT_FALSE(path_matches_exclusion(huge, std::string(100, 'a')));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(path_matches_exclusion("sregex:b+$", "/abbb"));
    EXPECT_FALSE(path_matches_exclusion("sregex:b+$", "/abbbc"));
  }
}

}  // namespace
}  // namespace tarvexo
