#include "host/host_key.hpp"

#include <limits>
#include <thread>

#include "host/agent_log.hpp"
#include "host/directories.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "host/settings_file.hpp"
#include "foundation/text.hpp"
#include "platform/system_paths.hpp"

namespace tarvexo {
namespace fs = std::filesystem;

// A text that holds the seed; overwritten when it goes away.
struct SecretText {
  std::string text;
  SecretText() = default;
  explicit SecretText(std::string value) : text(std::move(value)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { secure_wipe(text); }
};

struct HostKeyText {
  static SecretText of(const HostKey& key) {
    return SecretText(base64_encode(key.seed_, Base64Padding::refused));
  }
};

namespace {

// The key files hold 43 characters; they are not capped because an oversized file
// simply is not a key text.

// Where the chosen key came from, as named in the recovery log line.
constexpr std::string_view kFromKeyFile = "programdata";
constexpr std::string_view kFromBackupFile = "programdata_bak";
constexpr std::string_view kFromPrivateSettings = "registry_backup";

// A key text: standard Base64 without padding, canonical, of exactly 32 bytes.
std::optional<HostKey> decode_key_text(std::string_view text) {
  auto bytes = base64_decode(trim(text), Base64Padding::refused);
  if (!bytes) return std::nullopt;
  std::optional<HostKey> key;
  if (bytes->size() == kEd25519SeedSize) {
    Ed25519Seed seed{};
    std::copy(bytes->begin(), bytes->end(), seed.begin());
    key = HostKey::from_seed(seed);
    secure_wipe(seed);
  }
  secure_wipe(*bytes);
  return key;
}

Result<void> write_host_key_file(const fs::path& path, std::string_view text) {
  return write_file_atomic(path, text);
}

}  // namespace

HostKey::HostKey(const Ed25519Seed& seed) : seed_(seed), public_key_(ed25519_public_key(seed)) {}

HostKey HostKey::from_seed(const Ed25519Seed& seed) { return HostKey(seed); }

HostKey::HostKey(HostKey&& other) noexcept : seed_(other.seed_), public_key_(other.public_key_) {
  other.wipe();
}

HostKey& HostKey::operator=(HostKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

HostKey::~HostKey() { wipe(); }

void HostKey::wipe() { secure_wipe(seed_); }

std::string HostKey::public_key_text() const {
  return base64_encode(public_key_, Base64Padding::refused);
}

Ed25519Signature HostKey::sign(std::span<const std::uint8_t> message) const {
  return ed25519_sign(seed_, message);
}

fs::path host_key_backup_path(const fs::path& key_path) {
  fs::path backup = key_path;
  backup += ".bak";
  return backup;
}

Result<std::optional<HostKey>> read_host_key_file(const fs::path& path) {
  Error last_error;
  for (int attempt = 1; attempt <= kHostKeyReadAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kHostKeyReadRetryDelay);
    auto read = read_file_if_present(path, kUncappedSize);
    if (!read) {
      last_error = std::move(read.error());
      continue;
    }
    if (!*read) return std::optional<HostKey>{};
    SecretText text(std::move(**read));
    if (!is_valid_utf8(text.text)) {
      last_error = Error{"stream did not contain valid UTF-8"};
      continue;
    }
    return decode_key_text(text.text);
  }
  return fail(std::move(last_error));
}

fs::path private_settings_path() {
  if (config_dir_overridden()) return user_config_dir() / kPrivateSettingsFileName;
  return platform::etc_tarvexo_dir() / kPrivateSettingsFileName;
}

std::optional<std::string> read_private_settings() {
  return read_settings_file_value(private_settings_path(), kHostKeySetting);
}

Result<void> write_private_setting(std::string_view name, std::string_view value) {
  return update_settings_file(private_settings_path(), {{name, value}});
}

namespace {

struct ChosenKey {
  HostKey key;
  std::string_view source;
};

Result<HostKey> create_host_key(const fs::path& key_path, const fs::path& copy_path) {
  Ed25519Seed seed{};
  random_bytes(seed);
  HostKey key = HostKey::from_seed(seed);
  secure_wipe(seed);
  SecretText text = HostKeyText::of(key);
  if (auto written = write_host_key_file(key_path, text.text); !written) {
    return fail(std::move(written.error()));
  }
  // The key file holds the key; copies that are not written are repaired at the next
  // start.
  (void)write_host_key_file(copy_path, text.text);
  (void)write_private_setting(kHostKeySetting, text.text);
  append_agent_log(agent_log_tag::identity, "initialized new machine host key");
  return key;
}

bool file_holds_a_key(const fs::path& path) {
  auto read = read_host_key_file(path);
  return read && read->has_value();
}

// Rewrites the copies that are missing or damaged with the chosen key. The key file
// was read already: `key_file_holds_key` tells what was found, so it is not read (and
// retried) again. Failures are left for the next start to mend.
void repair_copies(const HostKey& key, bool key_file_holds_key, const fs::path& key_path,
                   const fs::path& copy_path) {
  SecretText text = HostKeyText::of(key);
  if (!(key_file_holds_key && file_holds_a_key(copy_path))) {
    if (write_host_key_file(key_path, text.text)) (void)write_host_key_file(copy_path, text.text);
  }
  std::optional<std::string> stored = read_private_settings();
  if (stored != text.text) (void)write_private_setting(kHostKeySetting, text.text);
  if (stored) secure_wipe(*stored);
}

}  // namespace

Result<HostKey> load_or_create_host_key() {
  const fs::path key_path = user_config_dir() / kHostKeyFileName;
  const fs::path copy_path = host_key_backup_path(key_path);

  std::optional<ChosenKey> chosen;
  auto from_file = read_host_key_file(key_path);
  if (from_file && *from_file) {
    chosen.emplace(std::move(**from_file), kFromKeyFile);
  } else if (auto from_copy = read_host_key_file(copy_path); from_copy && *from_copy) {
    chosen.emplace(std::move(**from_copy), kFromBackupFile);
  } else if (std::optional<std::string> stored = read_private_settings()) {
    SecretText entry(std::move(*stored));
    if (auto key = decode_key_text(entry.text)) chosen.emplace(std::move(*key), kFromPrivateSettings);
  }

  if (!chosen) {
    if (!from_file) {
      return fail("machine host.key temporarily unreadable (" + key_path.string() +
                  "): " + from_file.error().message);
    }
    return create_host_key(key_path, copy_path);
  }

  repair_copies(chosen->key, chosen->source == kFromKeyFile, key_path, copy_path);
  if (chosen->source != kFromKeyFile) {
    append_agent_log(agent_log_tag::identity,
                     "restored machine key from " + std::string(chosen->source));
  }
  return std::move(chosen->key);
}

}  // namespace tarvexo
