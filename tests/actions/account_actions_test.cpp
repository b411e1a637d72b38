// Local and directory accounts, the administrator password and tamper protection,
// with recording fakes for pwpolicy, samba-tool, fdesetup and chpasswd; the argon2
// command-line tool is the oracle of the PIN hash.
#include <gtest/gtest.h>

#include <argon2.h>

#include <map>
#include <string>

#include "actions/account_actions.hpp"
#include "host/agent_log.hpp"
#include "host/command_runner.hpp"
#include "host/host_key.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"
#include "support/fake_commands.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::actions {
namespace {
namespace fs = std::filesystem;

const std::string kName64(64, 'a');
const std::string kName65(65, 'a');

TEST(AccountName, Rule) {
  const std::map<std::string, bool> cases = {
      {"bob", true},        {" bob\t", true}, {"a.b_c-D9", true}, {kName64, true},    {"root", true},
      {"", false},          {"  ", false},    {kName65, false},   {"-x", false},      {"a b", false},
      {"ş", false},         {"a/b", false},   {"a:b", false},     {"a\nb", false},    {"x-", true},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_local_account_name(name), valid) << name;
}

bool only_alphabet(std::string_view password) {
  return password.find_first_not_of(kLapsAlphabet) == std::string_view::npos;
}

TEST(LapsPassword, AlphabetAndFreshness) {
  ASSERT_EQ(kLapsAlphabet.size(), 63u);
  const std::string first = generate_laps_password();
  const std::string second = generate_laps_password();
  EXPECT_NE(first, second);
  for (const std::string& password : {first, second}) {
    EXPECT_EQ(password.size(), kLapsPasswordLength);
    EXPECT_TRUE(only_alphabet(password)) << password;
    EXPECT_EQ(password.find_first_of("IOl01"), std::string::npos) << password;
  }
}

// Every byte value in turn: the four values past the last whole multiple of 63
// (252 to 255) must be drawn again, or the first four characters come up more often.
TEST(LapsPassword, ScriptedBytesGiveEveryCharacterEquallyOften) {
  unsigned next = 0;
  std::size_t drawn = 0;
  const RandomSource cycle = [&](std::span<std::uint8_t> out) {
    for (auto& byte : out) byte = static_cast<std::uint8_t>(next++ % 256);
    drawn += out.size();
  };
  std::map<char, int> counts;
  // 21 passwords of 24 characters are two full cycles of the 252 usable values.
  for (int i = 0; i < 21; ++i) {
    for (char c : generate_laps_password(cycle)) ++counts[c];
  }
  ASSERT_EQ(counts.size(), kLapsAlphabet.size());
  for (const auto& [c, count] : counts) EXPECT_EQ(count, 8) << c;
  // 504 characters from 508 bytes: the four rejected ones of the first cycle and
  // nothing thrown away between passwords.
  EXPECT_EQ(drawn, 508u);
}

TEST(TamperPinHash, MatchesTheArgon2Tool) {
  const std::string_view salt_text = "saltsaltsaltsalt";
  std::array<std::uint8_t, kTamperPinSaltBytes> salt{};
  std::copy(salt_text.begin(), salt_text.end(), salt.begin());
  for (std::string_view pin : {"12345678", "şşşş", "correct horse battery"}) {
    const auto hashed = hash_tamper_pin(pin, salt);
    ASSERT_TRUE(hashed.has_value()) << hashed.error().message;
    const CollectedRun oracle = run_command_collecting_input(
        Command{.program = "argon2", .args = {std::string(salt_text), "-id", "-t", "2", "-k", "19456", "-p", "1",
                                              "-l", "32", "-e"}},
        60, pin);
    ASSERT_TRUE(oracle.succeeded()) << "argon2 tool: " << oracle.start_error << oracle.stderr_bytes;
    EXPECT_EQ(*hashed, trim(oracle.stdout_bytes)) << pin;
    EXPECT_TRUE(hashed->starts_with("$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$")) << *hashed;
    EXPECT_EQ(argon2id_verify(hashed->c_str(), pin.data(), pin.size()), ARGON2_OK);
  }
  EXPECT_NE(*hash_tamper_pin("12345678"), *hash_tamper_pin("12345678"));
}

// Every command is a fake that records its arguments; chpasswd also records what it
// read and its environment. Settings and the agent log live in test directories.
class Accounts : public ::testing::Test {
 protected:
  Accounts() {
    for (const char* name : {"pwpolicy", "samba-tool", "fdesetup"}) fakes_.add_recorder(name);
    add_chpasswd(0);
    env_.set("PATH", fakes_.path().string() + ":/usr/bin:/bin")
        .set("TARVEXO_CONFIG_DIR", config_dir().string())
        .set("HOME", home_.path().string());
  }

  fs::path config_dir() const { return home_ / "config"; }

  void add_chpasswd(int exit_code, std::string_view error_output = {}) {
    const std::string base = (fakes_.path() / "chpasswd").string();
    fakes_.add("chpasswd", "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + base + ".calls'\necho >> '" +
                               base + ".calls'\ncat >> '" + base + ".stdin'\nenv >> '" + base + ".env'\nprintf '" +
                               std::string(error_output) + "' >&2\nexit " + std::to_string(exit_code));
  }
  std::string chpasswd_file(std::string_view suffix) const {
    const fs::path file = fakes_.path() / ("chpasswd." + std::string(suffix));
    return fs::exists(file) ? test::read_text_file(file) : std::string();
  }

  void remove_fake(std::string_view name) { fs::remove(fakes_.path() / name); }

  test::TempSystemRoot root_;
  test::TempDir home_;
  test::FakeCommandDir fakes_;
  test::CleanDirectoryEnv env_;
};

TEST_F(Accounts, LocalUsersTogglePwpolicy) {
  EXPECT_EQ(enable_local_user(json::Value{{"username", " bob "}}),
            (ActionResult{true, "Yerel kullanıcı hesabı bob: etkinleştirildi"}));
  EXPECT_EQ(disable_local_user(json::Value{{"username", "bob"}}),
            (ActionResult{true, "Yerel kullanıcı hesabı bob: devre dışı bırakıldı"}));
  EXPECT_EQ(fakes_.recorded_calls("pwpolicy"),
            (std::vector<std::string>{"[-u][bob][-enableuser]", "[-u][bob][-disableuser]"}));

  const ActionResult protected_name{false, "Geçersiz veya korunan yerel kullanıcı adı."};
  for (const char* name : {"root", "Root", "ROOT", " rOoT "}) {
    EXPECT_EQ(disable_local_user(json::Value{{"username", name}}), protected_name) << name;
    EXPECT_EQ(enable_local_user(json::Value{{"username", name}}), protected_name) << name;
  }
  EXPECT_EQ(disable_local_user(std::nullopt), protected_name);
  EXPECT_EQ(fakes_.recorded_calls("pwpolicy").size(), 2u);

  fakes_.add_recorder("pwpolicy", 5, "", "  eDSAuthFailed\n");
  EXPECT_EQ(disable_local_user(json::Value{{"username", "bob"}}),
            (ActionResult{false, "Yerel kullanıcı işlemi başarısız (bob): eDSAuthFailed"}));
  remove_fake("pwpolicy");
  const ActionResult missing = enable_local_user(json::Value{{"username", "bob"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.message.starts_with("Yerel kullanıcı komutu çalıştırılamadı: ")) << missing.message;
}

TEST_F(Accounts, BadNamesAreRefusedByEveryActionBeforeAnyCommand) {
  using Body = ActionResult (*)(const Payload&);
  const std::vector<std::pair<Body, std::string>> bodies = {
      {&enable_local_user, "Geçersiz veya korunan yerel kullanıcı adı."},
      {&disable_local_user, "Geçersiz veya korunan yerel kullanıcı adı."},
      {&rotate_laps, "Geçersiz yerel yönetici kullanıcı adı."},
      {&ad_unlock_user, "Geçersiz kullanıcı adı."},
      {&ad_disable_user, "Geçersiz kullanıcı adı."},
  };
  for (const auto& [body, refusal] : bodies) {
    for (const std::string& name : {kName65, std::string("-rf"), std::string("bob smith")}) {
      EXPECT_EQ(body(json::Value{{"username", name}}), (ActionResult{false, refusal})) << name;
    }
  }
  for (const char* name : {"pwpolicy", "samba-tool", "chpasswd"}) EXPECT_TRUE(fakes_.recorded_calls(name).empty());
  EXPECT_TRUE(chpasswd_file("calls").empty());
}

TEST_F(Accounts, RotateLapsHandsThePasswordOnlyToChpasswdAndTheReply) {
  test::LogCapture log;
  struct Case {
    Payload payload;
    std::string username;
  };
  std::vector<std::string> passwords;
  for (const auto& [payload, username] : std::vector<Case>{{std::nullopt, "root"},
                                                           {json::Value{{"username", "  "}}, "root"},
                                                           {json::Value{{"username", "root"}}, "root"},
                                                           {json::Value{{"username", "admin"}}, "admin"}}) {
    const ActionResult result = rotate_laps(payload);
    ASSERT_TRUE(result.ok) << result.message;
    ASSERT_TRUE(result.message.starts_with("{\"password\":\"")) << result.message;
    const auto reply = json::parse(result.message);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), 2u);
    EXPECT_EQ((*reply)["username"], username);
    const std::string password = (*reply)["password"];
    EXPECT_EQ(password.size(), kLapsPasswordLength);
    EXPECT_TRUE(only_alphabet(password));
    passwords.push_back(password);
  }
  EXPECT_NE(passwords[0], passwords[1]);

  // One line per call on standard input, and no arguments.
  EXPECT_EQ(chpasswd_file("calls"), "\n\n\n\n");
  EXPECT_EQ(chpasswd_file("stdin"), "root:" + passwords[0] + "\nroot:" + passwords[1] + "\nroot:" + passwords[2] +
                                        "\nadmin:" + passwords[3] + "\n");
  const std::string environment = chpasswd_file("env");
  const fs::path agent_log = config_dir() / kAgentLogFileName;
  const std::string agent_log_text = fs::exists(agent_log) ? test::read_text_file(agent_log) : "";
  for (const std::string& password : passwords) {
    EXPECT_EQ(environment.find(password), std::string::npos);
    EXPECT_EQ(agent_log_text.find(password), std::string::npos);
    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(password), std::string::npos);
  }
}

TEST_F(Accounts, RotateLapsFailures) {
  add_chpasswd(1, "chpasswd: user ghost does not exist\\n");
  EXPECT_EQ(rotate_laps(json::Value{{"username", "ghost"}}),
            (ActionResult{false, "macOS LAPS parolası güncellenemedi (ghost): chpasswd: user ghost does not exist"}));
  remove_fake("chpasswd");
  const ActionResult missing = rotate_laps(std::nullopt);
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.message.starts_with("dscl başlatılamadı: ")) << missing.message;
}

TEST_F(Accounts, SambaDirectoryUsers) {
  EXPECT_EQ(ad_unlock_user(json::Value{{"username", "alice"}}),
            (ActionResult{true, "Samba AD işlemi tamamlandı: alice (enable)"}));
  EXPECT_EQ(ad_disable_user(json::Value{{"username", "root"}}),
            (ActionResult{true, "Samba AD işlemi tamamlandı: root (disable)"}));
  EXPECT_EQ(fakes_.recorded_calls("samba-tool"),
            (std::vector<std::string>{"[user][enable][alice]", "[user][disable][root]"}));
  fakes_.add_recorder("samba-tool", 255, "", "ERROR: Unable to find user\n");
  EXPECT_EQ(ad_disable_user(json::Value{{"username", "alice"}}),
            (ActionResult{false, "Samba AD hatası: ERROR: Unable to find user"}));
  remove_fake("samba-tool");
  EXPECT_EQ(ad_unlock_user(json::Value{{"username", "alice"}}),
            (ActionResult{false,
                          "Active Directory işlemleri Windows etki alanı denetleyicisi veya Samba AD gerektirir."}));
}

TEST_F(Accounts, FileVaultStatusIsStandardOutputWhateverTheExit) {
  fakes_.add_recorder("fdesetup", 1, "  FileVault is Off.\n", "ignored\n");
  EXPECT_EQ(escrow_bitlocker(std::nullopt),
            (ActionResult{true, R"({"filevault":"FileVault is Off.","volumes":[]})"}));
  EXPECT_EQ(fakes_.recorded_calls("fdesetup"), (std::vector<std::string>{"[status]"}));
  remove_fake("fdesetup");
  const ActionResult missing = escrow_bitlocker(std::nullopt);
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.message.starts_with("FileVault durumu okunamadı: ")) << missing.message;
}

const ActionResult kTamperEnabled{true, "Ajan kurcalama koruması ve bütünlük bayrağı etkinleştirildi."};

std::optional<std::string> stored_pin_hash() {
  const fs::path file = private_settings_path();
  if (!fs::exists(file)) return std::nullopt;
  const auto document = json::parse(test::read_text_file(file));
  if (!document || !document->contains(kTamperPinHashSetting)) return std::nullopt;
  return (*document)[kTamperPinHashSetting].get<std::string>();
}

TEST_F(Accounts, TamperProtectionStoresTheFlagAndTheTrimmedPinsHash) {
  EXPECT_EQ(enable_tamper_protection(json::Value{{"tamper_pin", "1234567"}}), kTamperEnabled);
  EXPECT_EQ(read_machine_setting(machine_setting::tamper_protected), "1");
  EXPECT_FALSE(stored_pin_hash());

  std::vector<std::string> hashes;
  for (const auto& [pin, trimmed] : std::vector<std::pair<std::string, std::string>>{
           {" \t12345678 \n", "12345678"}, {"şşşş", "şşşş"}, {"12345678", "12345678"}}) {
    EXPECT_EQ(enable_tamper_protection(json::Value{{"tamper_pin", pin}}), kTamperEnabled);
    const auto hash = stored_pin_hash();
    ASSERT_TRUE(hash) << pin;
    EXPECT_EQ(argon2id_verify(hash->c_str(), trimmed.data(), trimmed.size()), ARGON2_OK) << pin;
    hashes.push_back(*hash);
  }
  EXPECT_NE(hashes[0], hashes[2]);
  // A short PIN leaves the stored hash as it was.
  EXPECT_EQ(enable_tamper_protection(json::Value{{"tamper_pin", "short"}}), kTamperEnabled);
  EXPECT_EQ(stored_pin_hash(), hashes[2]);
}

TEST_F(Accounts, TamperProtectionSaysWhatWasNotStored) {
  const fs::path settings_dir = root_.path() / "etc/tarvexo";
  const fs::path elsewhere = home_ / "elsewhere";
  fs::create_directories(elsewhere);
  // Root ignores file modes, so the directory is replaced by a file, then by a link.
  for (bool as_link : {false, true}) {
    fs::remove_all(settings_dir);
    fs::create_directories(settings_dir.parent_path());
    if (as_link) {
      fs::create_directory_symlink(elsewhere, settings_dir);
    } else {
      test::write_text_file(settings_dir, "not a directory");
    }
    const ActionResult flag_only = enable_tamper_protection(std::nullopt);
    EXPECT_FALSE(flag_only.ok);
    EXPECT_TRUE(flag_only.message.starts_with("Ajan kurcalama koruması etkinleştirilemedi: koruma bayrağı "
                                              "kaydedilemedi: "))
        << flag_only.message;
    EXPECT_FALSE(enable_tamper_protection(json::Value{{"tamper_pin", "12345678"}}).ok);
    EXPECT_TRUE(stored_pin_hash()) << "the PIN's hash goes to the private settings";
  }
  EXPECT_FALSE(fs::exists(elsewhere / kMachineSettingsFileName));

  // The flag is stored, the private settings are not.
  fs::remove_all(settings_dir);
  fs::remove_all(config_dir());
  test::write_text_file(config_dir(), "not a directory");
  const ActionResult pin_only = enable_tamper_protection(json::Value{{"tamper_pin", "12345678"}});
  EXPECT_FALSE(pin_only.ok);
  EXPECT_TRUE(pin_only.message.starts_with("Ajan kurcalama koruması etkinleştirildi, ancak PIN özeti "
                                           "kaydedilemedi: "))
      << pin_only.message;
  EXPECT_EQ(read_machine_setting(machine_setting::tamper_protected), "1");
}

}  // namespace
}  // namespace tarvexo::actions
