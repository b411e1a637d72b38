#pragma once
// The machine's Ed25519 identity and the private settings file that carries one of
// its copies.
//
// The key is kept in three places so that losing one copy does not change the
// machine's identity: "host.key" in the per-user directory, its copy "host.key.bak"
// beside it, and the `host_key` member of "machine-private.json". Each holds the key
// text: the 32-byte seed in standard Base64 without padding (43 characters).

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/crypto.hpp"
#include "foundation/result.hpp"

namespace tarvexo {

inline constexpr std::string_view kHostKeyFileName = "host.key";
inline constexpr std::string_view kPrivateSettingsFileName = "machine-private.json";
inline constexpr std::string_view kHostKeySetting = "host_key";
inline constexpr std::string_view kTamperPinHashSetting = "tamper_pin_hash";

// A key file that fails to read is read again after a pause, this many reads in all.
inline constexpr int kHostKeyReadAttempts = 5;
inline constexpr std::chrono::milliseconds kHostKeyReadRetryDelay{150};

// The machine's signing key. The seed never leaves it except to be stored as the
// key text by the loader; it is overwritten with zeros when the key goes away.
// Loaded once per holder and then shared read-only.
class HostKey {
 public:
  static HostKey from_seed(const Ed25519Seed& seed);

  HostKey(HostKey&& other) noexcept;
  HostKey& operator=(HostKey&& other) noexcept;
  HostKey(const HostKey&) = delete;
  HostKey& operator=(const HostKey&) = delete;
  ~HostKey();

  const Ed25519PublicKey& public_key() const { return public_key_; }
  // The public key in standard Base64 without padding (43 characters).
  std::string public_key_text() const;
  // Deterministic Ed25519 signature of the message.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;
  Ed25519Signature sign(std::string_view message) const { return sign(as_bytes(message)); }

 private:
  explicit HostKey(const Ed25519Seed& seed);
  void wipe();
  friend struct HostKeyText;  // the loader, which stores the seed as the key text

  Ed25519Seed seed_{};
  Ed25519PublicKey public_key_{};
};

// Loads the key from the first valid copy ("host.key", then "host.key.bak", then the
// `host_key` private setting), repairs the copies that are missing or damaged, and
// creates a new key only when no copy holds one. Fails, creating nothing, when
// "host.key" exists but stays unreadable and no other copy holds a key. Blocking:
// unreadable files are retried after pauses.
Result<HostKey> load_or_create_host_key();

// "machine-private.json" in the per-user directory while TARVEXO_CONFIG_DIR is set
// (even to the empty string), otherwise in "/etc/tarvexo". Not created here.
std::filesystem::path private_settings_path();

// The `host_key` member of the private settings, unchanged; none when the file is
// missing or unreadable, not a JSON object, or the member is not a non-empty string.
std::optional<std::string> read_private_settings();

// Sets one member of the private settings to a string (other members are kept). A
// file that exists but cannot be read fails the write rather than being replaced.
Result<void> write_private_setting(std::string_view name, std::string_view value);

// The key path with ".bak" added to its file name.
std::filesystem::path host_key_backup_path(const std::filesystem::path& key_path);

// A key from the file: none when the file does not exist or its text (trimmed) is not
// a key text; an error when it stays unreadable (or not UTF-8) over every attempt.
Result<std::optional<HostKey>> read_host_key_file(const std::filesystem::path& path);

}  // namespace tarvexo
