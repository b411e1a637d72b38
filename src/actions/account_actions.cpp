#include "actions/account_actions.hpp"

#include <argon2.h>

#include <vector>

#include "host/command_runner.hpp"
#include "foundation/crypto.hpp"
#include "host/host_key.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"
#include "host/account_password.hpp"

namespace tarvexo::actions {
namespace {

constexpr std::string_view kInvalidLocalUser = "Geçersiz veya korunan yerel kullanıcı adı.";
constexpr std::string_view kInvalidLapsUser = "Geçersiz yerel yönetici kullanıcı adı.";
constexpr std::string_view kInvalidUser = "Geçersiz kullanıcı adı.";
constexpr std::string_view kNoSambaAd =
    "Active Directory işlemleri Windows etki alanı denetleyicisi veya Samba AD gerektirir.";
constexpr std::string_view kTamperEnabled = "Ajan kurcalama koruması ve bütünlük bayrağı etkinleştirildi.";
constexpr std::string_view kDefaultLapsAccount = "root";

// The largest byte value below which every alphabet character is equally likely:
// bytes from here on are drawn again.
constexpr unsigned kLapsByteBound = 256 / kLapsAlphabet.size() * kLapsAlphabet.size();

struct AccountToggle {
  std::string_view flag;   // pwpolicy / samba-tool verb
  std::string_view done;   // how the sentence names the change
};
constexpr AccountToggle kEnableLocal{"-enableuser", "etkinleştirildi"};
constexpr AccountToggle kDisableLocal{"-disableuser", "devre dışı bırakıldı"};

// The account name from the payload, trimmed; empty when absent.
std::string payload_account(const Payload& payload) { return payload_text(payload, "username").value_or(""); }

ActionResult toggle_local_user(const Payload& payload, const AccountToggle& toggle) {
  const std::string username = payload_account(payload);
  if (!is_valid_local_account_name(username) || equals_ignore_ascii_case(username, "root")) {
    return refused(kInvalidLocalUser);
  }
  const CollectedRun run =
      run_awaited_command(Command{.program = "pwpolicy", .args = {"-u", username, std::string(toggle.flag)}});
  if (!run.started) return refused("Yerel kullanıcı komutu çalıştırılamadı: " + run.start_error);
  if (!run.succeeded()) {
    return refused("Yerel kullanıcı işlemi başarısız (" + username + "): " + error_output_text(run));
  }
  return ActionResult{true, "Yerel kullanıcı hesabı " + username + ": " + std::string(toggle.done)};
}

ActionResult samba_user(const Payload& payload, std::string_view verb) {
  const std::string username = payload_account(payload);
  if (!is_valid_local_account_name(username)) return refused(kInvalidUser);
  const CollectedRun run =
      run_awaited_command(Command{.program = "samba-tool", .args = {"user", std::string(verb), username}});
  if (!run.started) return refused(kNoSambaAd);
  if (!run.succeeded()) return refused("Samba AD hatası: " + error_output_text(run));
  return ActionResult{true, "Samba AD işlemi tamamlandı: " + username + " (" + std::string(verb) + ")"};
}

// What was not stored, in the answer's own words.
ActionResult tamper_not_stored(const Result<void>& flag, const Result<void>& pin_hash) {
  if (flag) {
    return refused("Ajan kurcalama koruması etkinleştirildi, ancak PIN özeti kaydedilemedi: " +
                   pin_hash.error().message);
  }
  const std::string what = pin_hash ? "koruma bayrağı" : "koruma bayrağı ve PIN özeti";
  return refused("Ajan kurcalama koruması etkinleştirilemedi: " + what +
                 " kaydedilemedi: " + flag.error().message);
}

}  // namespace

bool is_valid_local_account_name(std::string_view name) {
  name = trim(name);
  if (name.empty() || name.size() > kMaxAccountNameBytes || name.front() == '-') return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string generate_laps_password(const RandomSource& random) {
  std::string password;
  password.reserve(kLapsPasswordLength);
  std::array<std::uint8_t, kLapsPasswordLength> bytes{};
  while (password.size() < kLapsPasswordLength) {
    // Exactly as many bytes as characters are missing, so a scripted source is
    // consumed byte by byte.
    const auto wanted = std::span(bytes).first(kLapsPasswordLength - password.size());
    random(wanted);
    for (std::uint8_t byte : wanted) {
      if (byte < kLapsByteBound) password += kLapsAlphabet[byte % kLapsAlphabet.size()];
    }
  }
  secure_wipe(bytes);
  return password;
}

std::string generate_laps_password() { return generate_laps_password(&random_bytes); }

Result<std::string> hash_tamper_pin(std::string_view pin) {
  std::array<std::uint8_t, kTamperPinSaltBytes> salt{};
  random_bytes(salt);
  return hash_tamper_pin(pin, salt);
}

Result<std::string> hash_tamper_pin(std::string_view pin,
                                    std::span<const std::uint8_t, kTamperPinSaltBytes> salt) {
  std::string encoded(argon2_encodedlen(kTamperPinPasses, kTamperPinMemoryKib, kTamperPinLanes,
                                        kTamperPinSaltBytes, kTamperPinHashBytes, Argon2_id),
                      '\0');
  const int rc = argon2id_hash_encoded(kTamperPinPasses, kTamperPinMemoryKib, kTamperPinLanes, pin.data(),
                                       pin.size(), salt.data(), salt.size(), kTamperPinHashBytes,
                                       encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  // The length counts the closing zero byte.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

ActionResult enable_local_user(const Payload& payload) { return toggle_local_user(payload, kEnableLocal); }
ActionResult disable_local_user(const Payload& payload) { return toggle_local_user(payload, kDisableLocal); }

ActionResult rotate_laps(const Payload& payload) {
  std::string username = payload_account(payload);
  if (username.empty()) username = kDefaultLapsAccount;
  if (!is_valid_local_account_name(username)) return refused(kInvalidLapsUser);

  std::string password = generate_laps_password();
  const PasswordChange change = set_local_account_password(username, password);
  if (change.outcome != PasswordChange::Outcome::changed) {
    secure_wipe(password);
    if (change.outcome == PasswordChange::Outcome::not_started) {
      return refused("dscl başlatılamadı: " + change.detail);
    }
    return refused("macOS LAPS parolası güncellenemedi (" + username + "): " + change.detail);
  }
  // The reply is the password's only way out.
  json::Value reply{{"password", password}, {"username", username}};
  secure_wipe(password);
  ActionResult result = json_reply(true, reply);
  secure_wipe(reply["password"].get_ref<std::string&>());
  return result;
}

ActionResult ad_unlock_user(const Payload& payload) { return samba_user(payload, "enable"); }
ActionResult ad_disable_user(const Payload& payload) { return samba_user(payload, "disable"); }

ActionResult ad_reset_password(const Payload&) {
  return ActionResult{false, "AD parola sıfırlama Windows PowerShell AD modülü gerektirir."};
}

ActionResult enable_tamper_protection(const Payload& payload) {
  const Result<void> flag = write_machine_settings({{machine_setting::tamper_protected, "1"}});
  Result<void> pin_hash{};
  std::string pin = payload_text(payload, "tamper_pin").value_or("");
  if (pin.size() >= kMinTamperPinBytes) {
    if (Result<std::string> hashed = hash_tamper_pin(pin)) {
      pin_hash = write_private_setting(kTamperPinHashSetting, *hashed);
    } else {
      pin_hash = fail(hashed.error());
    }
  }
  secure_wipe(pin);
  if (!flag || !pin_hash) return tamper_not_stored(flag, pin_hash);
  return ActionResult{true, std::string(kTamperEnabled)};
}

ActionResult escrow_bitlocker(const Payload&) {
  const CollectedRun run = run_awaited_command(Command{.program = "fdesetup", .args = {"status"}});
  if (!run.started) return refused("FileVault durumu okunamadı: " + run.start_error);
  return json_reply(true, json::Value{{"filevault", std::string(trim(decode_utf8_lossy(run.stdout_bytes)))},
                                      {"volumes", json::Value::array()}});
}

}  // namespace tarvexo::actions
