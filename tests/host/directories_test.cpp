#include "host/directories.hpp"

#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>

#include "platform/system_paths.hpp"
#include "support/file_access.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo {
namespace {
namespace fs = std::filesystem;
using test::CleanDirectoryEnv;
using test::read_text_file;
using test::ScopedCurrentPath;
using test::TempDir;
using test::TempSystemRoot;
using test::write_text_file;

// A temporary system root, and HOME in a temporary directory with every other
// directory variable unset.
struct TempMachine {
  TempSystemRoot root;
  TempDir home;
  CleanDirectoryEnv env;
  TempMachine() { env.set("HOME", home.path().string()); }
  fs::path user_dir() const { return home / ".config/tarvexo-remote"; }
};

bool has_probe_files(const fs::path& dir) {
  return !test::names_containing(dir, ".probe_wr").empty();
}

struct UserDirCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> variables;  // value "@" = the temp dir
  const char* expected;                                        // "@" = the temp dir
};

// Replaces a leading "@" with the temporary directory.
std::string place(std::string_view text, const fs::path& tmp) {
  if (text.starts_with('@')) return tmp.string() + std::string(text.substr(1));
  return std::string(text);
}

TEST(UserConfigDir, FirstSetVariableWins) {
  const std::vector<UserDirCase> cases = {
      {"config dir", {{"TARVEXO_CONFIG_DIR", "@/cfg"}, {"XDG_CONFIG_HOME", "@/xdg"}, {"HOME", "@/home"}}, "@/cfg"},
      {"xdg", {{"XDG_CONFIG_HOME", "@/xdg"}, {"APPDATA", "@/app"}, {"HOME", "@/home"}}, "@/xdg/tarvexo-remote"},
      {"appdata", {{"APPDATA", "@/app"}, {"HOME", "@/home"}}, "@/app/TarvexoRemote"},
      {"home", {{"HOME", "@/home"}}, "@/home/.config/tarvexo-remote"},
      {"empty xdg is relative", {{"XDG_CONFIG_HOME", ""}, {"HOME", "@/home"}}, "tarvexo-remote"},
      {"empty config dir is the empty path", {{"TARVEXO_CONFIG_DIR", ""}, {"HOME", "@/home"}}, ""},
      {"nothing set", {}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ScopedCurrentPath cwd(tmp.path());
    CleanDirectoryEnv env;
    for (const auto& [name, value] : c.variables) env.set(name, place(value, tmp.path()));
    fs::path dir = user_config_dir();
    EXPECT_EQ(dir, fs::path(place(c.expected, tmp.path())));
    if (!dir.empty()) {
      EXPECT_TRUE(fs::is_directory(dir));
    }
  }
}

TEST(UserConfigDir, IsNarrowedToOwnerOnlyExceptTheWorkingDirectory) {
  TempDir tmp;
  CleanDirectoryEnv env;
  fs::create_directories(tmp / "open");
  fs::permissions(tmp / "open", fs::perms::all);
  env.set("TARVEXO_CONFIG_DIR", (tmp / "open").string());
  EXPECT_EQ(user_config_dir(), tmp / "open");
  EXPECT_EQ(test::file_mode(tmp / "open"), 0700u);

  ::chmod(tmp.path().c_str(), 0755);
  ScopedCurrentPath cwd(tmp.path());
  env.unset("TARVEXO_CONFIG_DIR");
  EXPECT_EQ(user_config_dir(), fs::path("."));
  EXPECT_EQ(test::file_mode(tmp.path()), 0755u);
}

TEST(UserConfigDir, ReadsTheEnvironmentOnEveryCall) {
  TempDir tmp;
  CleanDirectoryEnv env;
  env.set("HOME", (tmp / "one").string());
  EXPECT_EQ(user_config_dir(), tmp / "one/.config/tarvexo-remote");
  env.set("HOME", (tmp / "two").string());
  EXPECT_EQ(user_config_dir(), tmp / "two/.config/tarvexo-remote");
}

TEST(AgentConfigDir, IsTheSystemDirectoryWhenWritableAndLeavesNoProbe) {
  TempMachine machine;
  const fs::path system_dir = platform::etc_tarvexo_dir();
  EXPECT_EQ(system_dir, machine.root.path() / "etc/tarvexo");
  EXPECT_EQ(agent_config_dir(), system_dir);
  EXPECT_FALSE(has_probe_files(system_dir));

  write_text_file(system_dir / ".probe_wr", "stale");
  EXPECT_EQ(agent_config_dir(), system_dir);
  EXPECT_FALSE(fs::exists(system_dir / ".probe_wr"));
}

TEST(AgentConfigDir, ConfigDirVariableWinsEvenWhenEmpty) {
  TempSystemRoot root;
  TempDir tmp;
  CleanDirectoryEnv env;
  env.set("TARVEXO_CONFIG_DIR", (tmp / "cfg").string());
  EXPECT_EQ(agent_config_dir(), tmp / "cfg");
  EXPECT_EQ(test::file_mode(tmp / "cfg"), 0700u);
  EXPECT_FALSE(fs::exists(platform::etc_tarvexo_dir()));

  ScopedCurrentPath cwd(tmp.path());
  env.set("TARVEXO_CONFIG_DIR", "");
  EXPECT_EQ(agent_config_dir(), fs::path());
}

TEST(AgentConfigDir, FallsBackToThePerUserDirectory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> block;
  };
  const std::vector<Case> cases = {
      {"system directory cannot be created",
       [](const fs::path& root) { write_text_file(root / "etc", "a file where a directory belongs"); }},
      {"probe cannot be written",
       [](const fs::path& root) {
         fs::create_directories(root / "etc/tarvexo/.probe_wr");
         write_text_file(root / "etc/tarvexo/.probe_wr/inner", "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempMachine machine;
    c.block(machine.root.path());
    EXPECT_EQ(agent_config_dir(), machine.user_dir());
  }
}

// A link planted under the probe's name must not make the resolver truncate the
// file it points to.
TEST(AgentConfigDir, NeverTruncatesThroughAProbeLink) {
  TempMachine machine;
  write_text_file(machine.home / "victim", "keep me");
  fs::create_directories(machine.root.path() / "etc/tarvexo");
  fs::create_symlink(machine.home / "victim", machine.root.path() / "etc/tarvexo/.probe_wr");
  EXPECT_EQ(agent_config_dir(), machine.user_dir());
  EXPECT_EQ(read_text_file(machine.home / "victim"), "keep me");
}

TEST(AgentStateDir, VariablesDecideBeforeTheSystemCandidates) {
  TempSystemRoot root;
  TempDir tmp;
  CleanDirectoryEnv env;
  env.set("TARVEXO_CONFIG_DIR", (tmp / "cfg").string());
  EXPECT_EQ(agent_state_dir(), tmp / "cfg");
  EXPECT_EQ(agent_config_dir(), tmp / "cfg");
  EXPECT_EQ(user_config_dir(), tmp / "cfg");

  env.set("TARVEXO_STATE_DIR", (tmp / "state").string());
  EXPECT_EQ(agent_state_dir(), tmp / "state");
  EXPECT_TRUE(fs::is_directory(tmp / "state"));
  EXPECT_EQ(agent_config_dir(), tmp / "cfg");
  EXPECT_FALSE(fs::exists(root.path() / "var"));
}

TEST(AgentStateDir, TakesTheFirstUsableSystemCandidate) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> prepare;
    const char* expected;  // relative to the root, or "user" for the per-user directory
  };
  const std::vector<Case> cases = {
      {"var/lib usable", [](const fs::path&) {}, "var/lib/tarvexo"},
      {"var/lib cannot be created",
       [](const fs::path& root) { write_text_file(root / "var", "file"); }, "etc/tarvexo"},
      {"var/lib reached through a link",
       [](const fs::path& root) {
         fs::create_directories(root / "elsewhere");
         fs::create_directory_symlink(root / "elsewhere", root / "var");
       },
       "etc/tarvexo"},
      {"neither usable",
       [](const fs::path& root) {
         write_text_file(root / "var", "file");
         write_text_file(root / "etc", "file");
       },
       "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempMachine machine;
    c.prepare(machine.root.path());
    fs::path expected = std::string_view(c.expected) == "user" ? machine.user_dir()
                                                               : machine.root.path() / c.expected;
    EXPECT_EQ(agent_state_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_FALSE(has_probe_files(expected));
  }
}

TEST(DirIsWritable, AcceptsAWritableDirectoryAndLeavesNoProbe) {
  TempDir tmp;
  EXPECT_TRUE(dir_is_writable(tmp / "new/state"));
  EXPECT_TRUE(fs::is_directory(tmp / "new/state"));
  EXPECT_FALSE(has_probe_files(tmp / "new/state"));
}

TEST(DirIsWritable, RefusesLinksAnywhereOnThePath) {
  TempDir tmp;
  fs::create_directories(tmp / "real/state");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  EXPECT_FALSE(dir_is_writable(tmp / "link/state"));
  EXPECT_FALSE(dir_is_writable(tmp / "link"));
  EXPECT_FALSE(has_probe_files(tmp / "real/state"));
}

TEST(DirIsWritable, RefusesADirectoryWithoutWriteAccess) {
  TempDir tmp;
  fs::create_directories(tmp / "locked");
  ::chmod((tmp / "locked").c_str(), 0555);
  test::WithoutFileAccessOverride as_ordinary_user;
  EXPECT_FALSE(dir_is_writable(tmp / "locked"));
  EXPECT_FALSE(dir_is_writable(tmp / "locked/below"));
}

// The probe of the configuration directory is shared; the state probe carries the
// pid, so it cannot collide with another process's probe.
TEST(DirIsWritable, ProbeNameCarriesThePid) {
  TempDir tmp;
  const fs::path probe = tmp / (".probe_wr." + std::to_string(::getpid()));
  fs::create_directories(probe);  // the probe cannot be created over a directory
  EXPECT_FALSE(dir_is_writable(tmp.path()));
  fs::remove(probe);
  EXPECT_TRUE(dir_is_writable(tmp.path()));
}

}  // namespace
}  // namespace tarvexo
