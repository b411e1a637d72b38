#include "agent/siem_device_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "host/command_runner.hpp"
#include "foundation/crypto.hpp"
#include "host/host_key.hpp"
#include "host/machine_settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::agent {
namespace {

namespace fs = std::filesystem;

// A known host key: the seed and public key of the first Ed25519 test vector of RFC
// 8032, as key texts (standard Base64 without padding).
constexpr std::string_view kKnownSeedText = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr std::string_view kKnownPublicKeyText = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo";
// Worked by hand with the openssl command line: the SHA-256 of
// "tarvexo-siem-id-v1|11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo" begins 2b 71 03 c1;
// little-endian that is 3238228267, and 3238228267 % 900000000 + 100000000 = 638228267.
constexpr std::string_view kKnownDeviceId = "638228267";

// The same number from the openssl program, reading the text from a file.
std::optional<std::string> device_id_by_openssl(std::string_view seed, const fs::path& scratch) {
  const fs::path input = scratch / "siem-id-input";
  test::write_text_file(input, "tarvexo-siem-id-v1|" + std::string(seed));
  CommandOutput out = run_system_command(Command{"openssl", {"dgst", "-sha256", "-r", input.string()}}, 30, "openssl");
  if (!out.exited_normally || out.exit_code != 0 || out.text.size() < 8) return std::nullopt;
  const std::string head = out.text.substr(0, 8);
  std::uint64_t little_endian = 0;
  for (int i = 3; i >= 0; --i) {
    little_endian = little_endian << 8 | std::stoul(head.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16);
  }
  return std::to_string(little_endian % 900000000 + 100000000);
}

TEST(SiemDeviceId, KnownHostKeyGivesTheWorkedNumber) {
  EXPECT_EQ(siem_device_id_from_seed(kKnownPublicKeyText), kKnownDeviceId);
  test::TempDir scratch;
  EXPECT_EQ(device_id_by_openssl(kKnownPublicKeyText, scratch.path()), std::string(kKnownDeviceId));
  for (std::string_view seed : {"", "0123456789abcdef", "some machine fingerprint"}) {
    SCOPED_TRACE(seed);
    EXPECT_EQ(device_id_by_openssl(seed, scratch.path()), siem_device_id_from_seed(seed));
  }
}

TEST(SiemDeviceId, AlwaysNineDigitsNeverALeadingZero) {
  for (int i = 0; i < 2000; ++i) {
    const std::string id = siem_device_id_from_seed(std::to_string(i));
    ASSERT_TRUE(is_usable_siem_device_id(id)) << id;
  }
}

TEST(SiemDeviceId, UsableStoredValues) {
  EXPECT_TRUE(is_usable_siem_device_id("100000000"));
  EXPECT_TRUE(is_usable_siem_device_id("999999999"));
  for (std::string_view bad : {"012345678", "12345678", "1234567890", "12345678a", " 12345678", "", "１23456789"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_usable_siem_device_id(bad));
  }
}

class SettleDeviceId : public ::testing::Test {
 protected:
  SettleDeviceId() { env_.set("HOME", home_.path().string()); }

  void plant_known_host_key() {
    test::write_text_file(home_ / ".config/tarvexo-remote/host.key", std::string(kKnownSeedText));
  }

  test::TempSystemRoot root_;
  test::TempDir home_;
  test::CleanDirectoryEnv env_;
};

TEST_F(SettleDeviceId, DerivedFromTheHostKeyAndStored) {
  plant_known_host_key();
  EXPECT_EQ(settle_siem_device_id(), kKnownDeviceId);
  EXPECT_EQ(read_machine_setting("siem_device_id"), std::string(kKnownDeviceId));
}

TEST_F(SettleDeviceId, AUsableStoredNumberIsKeptAndABadOneReplaced) {
  plant_known_host_key();
  ASSERT_TRUE(write_machine_settings({{"siem_device_id", "123456789"}}));
  EXPECT_EQ(settle_siem_device_id(), "123456789");
  for (std::string_view bad : {"012345678", "12345678", "12345678x"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(write_machine_settings({{"siem_device_id", bad}}));
    EXPECT_EQ(settle_siem_device_id(), kKnownDeviceId);
    EXPECT_EQ(read_machine_setting("siem_device_id"), std::string(kKnownDeviceId));
  }
}

TEST_F(SettleDeviceId, ADeletedNumberComesBackTheSameWithTheSameHostKey) {
  const std::string first = settle_siem_device_id();  // a new host key is made
  auto key = load_or_create_host_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(first, siem_device_id_from_seed(key->public_key_text()));
  ASSERT_TRUE(write_machine_settings({{"siem_device_id", ""}}));
  EXPECT_EQ(settle_siem_device_id(), first);
}

TEST_F(SettleDeviceId, WithoutAHostKeyTheMachineFingerprintIsTheSeed) {
  // host.key exists but is a directory: unreadable, and no other copy holds a key.
  fs::create_directories(home_ / ".config/tarvexo-remote/host.key");
  test::write_text_file(root_.path() / "etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
  auto key = load_or_create_host_key();
  ASSERT_FALSE(key) << "the fixture must leave no host key";
  // sha256 hex of "tarvexo-mid-v1|0123456789abcdef0123456789abcdef", as the fingerprint.
  const std::string expected = siem_device_id_from_seed(sha256_hex("tarvexo-mid-v1|0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(settle_siem_device_id(), expected);
}

TEST_F(SettleDeviceId, AFailedStoreStillGivesTheNumber) {
  plant_known_host_key();
  fs::create_directories(root_.path() / "etc/tarvexo/machine.json");  // cannot be written
  EXPECT_EQ(settle_siem_device_id(), kKnownDeviceId);
}

}  // namespace
}  // namespace tarvexo::agent
