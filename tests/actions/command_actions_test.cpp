// Scripts and command lines run by real shells, in a test directory as TMPDIR.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "actions/command_actions.hpp"
#include "foundation/crypto.hpp"
#include "foundation/text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::actions {
namespace {

namespace fs = std::filesystem;

json::Value script_payload(const std::string& script, const std::string& digest, std::string shell = "bash") {
  return json::Value{{"shell", shell}, {"script", script}, {"sha256", digest}};
}

json::Value bash_payload(const std::string& script) { return script_payload(script, sha256_hex(script)); }

class RunScript : public ::testing::Test {
 protected:
  RunScript() { env_.set("TMPDIR", tmp_.path().string()); }

  bool tmp_is_empty() const { return fs::is_empty(tmp_.path()); }

  test::TempDir tmp_;
  test::ScopedEnv env_;
};

TEST_F(RunScript, RefusalsInTheirOrder) {
  const std::string script = "echo hi\n";
  const std::string digest = sha256_hex(script);
  struct Case {
    Payload payload;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Betik yükü eksik."},
      {json::Value::object(), "Desteklenmeyen betik kabuğu (powershell veya bash olmalı)."},
      {script_payload(script, digest, "Bash"), "Desteklenmeyen betik kabuğu (powershell veya bash olmalı)."},
      {json::Value{{"shell", "bash"}, {"script", 5}}, "Betik içeriği eksik."},
      {script_payload(std::string(kMaxScriptBytes + 1, '#'), digest),
       "Betik boyutu 1 byte ile 16 KB arasında olmalıdır."},
      {script_payload(" \n\t\n ", sha256_hex(" \n\t\n ")), "Betik boyutu 1 byte ile 16 KB arasında olmalıdır."},
      {script_payload(script, digest.substr(1)), "Betik SHA-256 doğrulama özeti geçersiz."},
      {script_payload(script, std::string(64, 'g')), "Betik SHA-256 doğrulama özeti geçersiz."},
      {json::Value{{"shell", "bash"}, {"script", script}}, "Betik SHA-256 doğrulama özeti geçersiz."},
      // The digest covers the script as received, its final line break too.
      {script_payload(script, sha256_hex("echo hi")), "Betik SHA-256 bütünlük doğrulaması başarısız."},
      // A PowerShell script is validated in full, then refused without a file.
      {script_payload(script, digest, "powershell"),
       "Bu işletim sistemi 'powershell' betiğini çalıştırmayı desteklemiyor."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_script(c.payload), (ActionResult{false, c.message})) << (c.payload ? c.payload->dump() : "none");
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(RunScript, RunsTheScriptAsReceivedAndLeavesNothing) {
  EXPECT_EQ(run_script(bash_payload("printf 'a\\nb'\n")), (ActionResult{true, "a\nb"}));
  EXPECT_TRUE(tmp_is_empty());

  const std::string script = "echo upper\n";
  EXPECT_EQ(run_script(script_payload(script, ascii_uppercase(sha256_hex(script)))), (ActionResult{true, "upper"}));

  EXPECT_EQ(run_script(bash_payload("echo broken >&2; exit 3")), (ActionResult{false, "broken"}));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(RunScript, SixteenKibibytesIsTheLargestScript) {
  std::string script = "exit 0\n";
  script += std::string(kMaxScriptBytes - script.size() - 1, '#') + "\n";
  ASSERT_EQ(script.size(), kMaxScriptBytes);
  EXPECT_EQ(run_script(bash_payload(script)), (ActionResult{true, "(Tamamlandı)"}));
  script += "#";
  EXPECT_EQ(run_script(bash_payload(script)).message, "Betik boyutu 1 byte ile 16 KB arasında olmalıdır.");
}

TEST_F(RunScript, TheScriptSeesItsPrivateDirectory) {
  auto result = run_script(bash_payload("stat -c '%a %n' \"$(dirname \"$0\")\" \"$0\"\n"));
  ASSERT_TRUE(result.ok) << result.message;
  const std::string dir = tmp_.path().string() + "/tarvexo-scr-[0-9a-f]{32}";
  EXPECT_TRUE(std::regex_match(result.message, std::regex("700 " + dir + "\n600 " + dir + "/script\\.sh")))
      << result.message;
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(RunScript, ATemporaryDirectoryBelowALinkIsRefused) {
  fs::create_directories(tmp_ / "real" / "sub");
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  env_.set("TMPDIR", (tmp_ / "link" / "sub").string());
  EXPECT_EQ(run_script(bash_payload("echo hi\n")),
            (ActionResult{false, "Geçici dizin sembolik bağ / reparse noktası nedeniyle reddedildi."}));
  EXPECT_TRUE(fs::is_empty(tmp_ / "real" / "sub"));
}

TEST(BackstageCmd, CountsCharactersNotBytes) {
  std::string command = "echo ";
  for (int i = 0; i < 1995; ++i) command += "ş";
  const auto accepted = backstage_cmd(json::Value{{"cmd", "  " + command + "\n"}});
  EXPECT_TRUE(accepted.ok);
  EXPECT_EQ(count_scalars(accepted.message), 1995u);
  const ActionResult refused{false, "Komut 1 ile 2000 karakter arasında olmalıdır."};
  EXPECT_EQ(backstage_cmd(json::Value{{"cmd", command + "ş"}}), refused);
  EXPECT_EQ(backstage_cmd(json::Value{{"cmd", " \t "}}), refused);
  EXPECT_EQ(backstage_cmd(std::nullopt), refused);
}

TEST(BackstageCmd, AnswersWithTheCommandResult) {
  EXPECT_EQ(backstage_cmd(json::Value{{"cmd", "true"}}), (ActionResult{true, "(Tamamlandı)"}));
  EXPECT_EQ(backstage_cmd(json::Value{{"cmd", "echo no; exit 4"}}), (ActionResult{false, "no"}));
}

}  // namespace
}  // namespace tarvexo::actions
