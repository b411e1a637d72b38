#include "host/host_key.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <gtest/gtest.h>

#include "host/agent_log.hpp"
#include "foundation/encoding.hpp"
#include "foundation/json.hpp"
#include "support/file_access.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace tarvexo {
namespace {
namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

Ed25519Seed test_seed(std::uint8_t first) {
  Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return seed;
}

std::string key_text(const Ed25519Seed& seed) { return base64_encode(seed, Base64Padding::refused); }

ino_t inode_of(const fs::path& p) {
  struct stat info {};
  ::stat(p.c_str(), &info);
  return info.st_ino;
}

std::string private_entry(const fs::path& file) {
  auto document = json::parse(read_text_file(file));
  if (!document || !document->is_object() || !document->contains("host_key")) return "";
  return (*document)["host_key"].get<std::string>();
}

class HostKeyTest : public ::testing::Test {
 protected:
  HostKeyTest() { env_.set("HOME", home_.path().string()); }

  // The agent log lines of the tag "identity", without their time stamps.
  std::vector<std::string> identity_lines() const {
    std::vector<std::string> lines;
    if (!fs::exists(log_)) return lines;
    std::istringstream in(read_text_file(log_));
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(" [identity] ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 12));
    }
    return lines;
  }

  test::TempSystemRoot root_;
  test::TempDir home_;
  test::CleanDirectoryEnv env_;
  fs::path user_dir_ = home_ / ".config/tarvexo-remote";
  fs::path key_file_ = user_dir_ / "host.key";
  fs::path copy_file_ = user_dir_ / "host.key.bak";
  fs::path private_file_ = root_.path() / "etc/tarvexo/machine-private.json";
  fs::path log_ = user_dir_ / "tarvexo.log";
};

TEST_F(HostKeyTest, FirstStartCreatesThreeCopiesAndTheNextStartOnlyLoads) {
  auto created = load_or_create_host_key();
  ASSERT_TRUE(created) << created.error().message;
  const std::string text = read_text_file(key_file_);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(read_text_file(copy_file_), text);
  EXPECT_EQ(private_entry(private_file_), text);
  EXPECT_EQ(test::file_mode(key_file_), 0600u);
  EXPECT_EQ(test::file_mode(copy_file_), 0600u);
  EXPECT_EQ(test::file_mode(private_file_), 0600u);
  EXPECT_EQ(identity_lines(), std::vector<std::string>{"initialized new machine host key"});
  EXPECT_EQ(read_text_file(log_).find(text), std::string::npos);  // the seed is never logged

  auto seed = base64_decode(text, Base64Padding::refused).value();
  Ed25519Seed stored{};
  std::copy(seed.begin(), seed.end(), stored.begin());
  EXPECT_EQ(created->public_key(), test::public_key_of(stored));

  const auto inodes = std::array{inode_of(key_file_), inode_of(copy_file_), inode_of(private_file_)};
  auto loaded = load_or_create_host_key();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->public_key(), created->public_key());
  EXPECT_EQ((std::array{inode_of(key_file_), inode_of(copy_file_), inode_of(private_file_)}), inodes);
  EXPECT_EQ(identity_lines().size(), 1u);
}

TEST_F(HostKeyTest, RecoversFromEachSingleSurvivingCopy) {
  struct Case {
    const char* name;
    bool key_file;
    bool copy_file;
    bool private_entry;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"only host.key", true, false, false, {}},
      {"only host.key.bak", false, true, false, {"restored machine key from programdata_bak"}},
      {"only the private entry", false, false, true, {"restored machine key from registry_backup"}},
  };
  const Ed25519Seed seed = test_seed(7);
  const std::string text = key_text(seed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_dir_);
    fs::remove_all(private_file_);
    if (c.key_file) write_text_file(key_file_, text);
    if (c.copy_file) write_text_file(copy_file_, text);
    if (c.private_entry) {
      ASSERT_TRUE(write_private_setting("host_key", text));
    }

    auto key = load_or_create_host_key();
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->public_key(), test::public_key_of(seed));
    EXPECT_EQ(read_text_file(key_file_), text);
    EXPECT_EQ(read_text_file(copy_file_), text);
    EXPECT_EQ(private_entry(private_file_), text);
    EXPECT_EQ(identity_lines(), c.log);
  }
}

TEST_F(HostKeyTest, TextsThatAreNotKeyTextsCountAsMissing) {
  const Ed25519Seed seed = test_seed(40);
  const std::string good = key_text(seed);
  // The last character carries two bits of the seed and four bits that must be zero.
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string non_canonical = good;
  non_canonical.back() = alphabet[alphabet.find(good.back()) + 1];
  const std::string bad_texts[] = {
      good + "=",                                                   // padded
      base64_encode(seed, Base64Padding::required),                 // padded form of the seed
      non_canonical,
      good.substr(0, 42),                                           // 31 bytes and a bit
      key_text(test_seed(1)).substr(0, 40),                         // 30 bytes
      base64_encode(Bytes(33, 1), Base64Padding::refused),          // 33 bytes
      "not base64 at all!",
      "",
  };
  for (const auto& bad : bad_texts) {
    SCOPED_TRACE(bad);
    fs::remove_all(user_dir_);
    write_text_file(key_file_, bad);
    write_text_file(copy_file_, good);
    auto key = load_or_create_host_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->public_key(), test::public_key_of(seed));
    EXPECT_EQ(read_text_file(key_file_), good);
    EXPECT_EQ(identity_lines().back(), "restored machine key from programdata_bak");
  }
}

TEST_F(HostKeyTest, APaddedKeyAloneIsReplacedByANewKey) {
  const Ed25519Seed seed = test_seed(3);
  write_text_file(key_file_, base64_encode(seed, Base64Padding::required));
  auto key = load_or_create_host_key();
  ASSERT_TRUE(key);
  EXPECT_NE(key->public_key(), test::public_key_of(seed));
  EXPECT_EQ(read_text_file(key_file_).size(), 43u);
  EXPECT_EQ(identity_lines(), std::vector<std::string>{"initialized new machine host key"});
}

TEST_F(HostKeyTest, SurroundingWhiteSpaceIsTrimmedFromEveryCopy) {
  const Ed25519Seed seed = test_seed(9);
  const std::string text = key_text(seed);
  write_text_file(key_file_, "  " + text + "\n");
  write_text_file(copy_file_, text);
  auto key = load_or_create_host_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), test::public_key_of(seed));
  // Both files hold a key, so neither is rewritten.
  EXPECT_EQ(read_text_file(key_file_), "  " + text + "\n");

  fs::remove_all(user_dir_);
  ASSERT_TRUE(write_private_setting("host_key", " \t" + text + " \n"));
  key = load_or_create_host_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), test::public_key_of(seed));
  EXPECT_EQ(private_entry(private_file_), text);
  EXPECT_EQ(read_text_file(key_file_), text);
}

TEST_F(HostKeyTest, KeyFileWinsOverADifferentCopyAndEntry) {
  const Ed25519Seed primary = test_seed(10);
  const Ed25519Seed other = test_seed(20);
  write_text_file(key_file_, key_text(primary));
  write_text_file(copy_file_, key_text(other));
  ASSERT_TRUE(write_private_setting("host_key", key_text(other)));
  const auto inodes = std::array{inode_of(key_file_), inode_of(copy_file_)};

  auto key = load_or_create_host_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), test::public_key_of(primary));
  EXPECT_EQ(read_text_file(copy_file_), key_text(other));
  EXPECT_EQ((std::array{inode_of(key_file_), inode_of(copy_file_)}), inodes);
  EXPECT_EQ(private_entry(private_file_), key_text(primary));
  EXPECT_TRUE(identity_lines().empty());
}

TEST_F(HostKeyTest, UnreadableKeyFileWithoutOtherCopiesFailsAfterRetrying) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make_unreadable;
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }},
      {"not UTF-8", [](const fs::path& p) { write_text_file(p, "\xff\xfe key"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_dir_);
    c.make_unreadable(key_file_);
    auto started = std::chrono::steady_clock::now();
    auto key = load_or_create_host_key();
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().message.starts_with("machine host.key temporarily unreadable (" +
                                                key_file_.string() + "): "))
        << key.error().message;
    EXPECT_GE(took, 4 * kHostKeyReadRetryDelay);
    EXPECT_FALSE(fs::exists(copy_file_));
    EXPECT_FALSE(fs::exists(private_file_));
    EXPECT_FALSE(fs::exists(log_));
  }
}

TEST_F(HostKeyTest, UnreadableKeyFileIsRepairedFromAnotherCopy) {
  const Ed25519Seed seed = test_seed(30);
  write_text_file(key_file_, "\xff");
  write_text_file(copy_file_, key_text(seed));
  auto key = load_or_create_host_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), test::public_key_of(seed));
  EXPECT_EQ(read_text_file(key_file_), key_text(seed));
}

TEST_F(HostKeyTest, NewKeyThatCannotBeStoredIsAnError) {
  fs::create_directories(home_ / ".config");
  write_text_file(user_dir_, "a file where the per-user directory belongs");
  auto key = load_or_create_host_key();
  EXPECT_FALSE(key);
  EXPECT_FALSE(fs::exists(private_file_));
}

TEST_F(HostKeyTest, PrivateSettingsFollowTheConfigDirVariable) {
  EXPECT_EQ(private_settings_path(), private_file_);
  env_.set("TARVEXO_CONFIG_DIR", (home_ / "cfg").string());
  EXPECT_EQ(private_settings_path(), home_ / "cfg/machine-private.json");

  auto key = load_or_create_host_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(private_entry(home_ / "cfg/machine-private.json"), read_text_file(home_ / "cfg/host.key"));
  EXPECT_FALSE(fs::exists(private_file_));

  test::ScopedCurrentPath cwd(home_.path());
  env_.set("TARVEXO_CONFIG_DIR", "");
  EXPECT_EQ(private_settings_path(), fs::path("machine-private.json"));
}

TEST_F(HostKeyTest, PrivateSettingsKeepOtherMembersAndReplaceNonObjects) {
  write_text_file(private_file_, R"({"tamper_pin_hash": "$argon2id$v=19$...", "n": 1})");
  ASSERT_TRUE(write_private_setting("host_key", "abc"));
  auto document = json::parse(read_text_file(private_file_)).value();
  EXPECT_EQ(document, json::parse(R"({"tamper_pin_hash": "$argon2id$v=19$...", "n": 1,
                                      "host_key": "abc"})").value());
  EXPECT_EQ(read_private_settings(), "abc");

  write_text_file(private_file_, R"(["host_key"])");
  EXPECT_EQ(read_private_settings(), std::nullopt);
  ASSERT_TRUE(write_private_setting("tamper_pin_hash", "h"));
  EXPECT_EQ(read_text_file(private_file_), "{\n  \"tamper_pin_hash\": \"h\"\n}");

  for (const char* text : {R"({"host_key": ""})", R"({"host_key": 5})", "{broken"}) {
    write_text_file(private_file_, text);
    EXPECT_EQ(read_private_settings(), std::nullopt) << text;
  }
}

// A passing read error must not wipe the tamper PIN hash.
TEST_F(HostKeyTest, UnreadablePrivateSettingsAreKept) {
  const std::string before = R"({"tamper_pin_hash": "PIN"})";
  write_text_file(private_file_, before);
  ::chmod(private_file_.c_str(), 0);
  write_text_file(key_file_, key_text(test_seed(50)));
  write_text_file(copy_file_, key_text(test_seed(50)));
  {
    test::WithoutFileAccessOverride as_ordinary_user;
    EXPECT_FALSE(write_private_setting("host_key", "x"));
    EXPECT_TRUE(load_or_create_host_key());
  }
  EXPECT_EQ(read_text_file(private_file_), before);
}

TEST(HostKey, SignsAndGivesItsPublicKeyText) {
  const Ed25519Seed seed = test_seed(60);
  HostKey key = HostKey::from_seed(seed);
  EXPECT_EQ(key.public_key(), test::public_key_of(seed));
  const std::string text = key.public_key_text();
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(base64_decode(text, Base64Padding::refused).value(),
            Bytes(key.public_key().begin(), key.public_key().end()));
  auto signature = key.sign("tarvexo-enroll-v1|KEY|123|1700000000");
  EXPECT_TRUE(ed25519_verify(key.public_key(), "tarvexo-enroll-v1|KEY|123|1700000000", signature));
  EXPECT_FALSE(ed25519_verify(key.public_key(), "tarvexo-enroll-v1|KEY|123|1700000001", signature));

  HostKey moved = std::move(key);
  EXPECT_EQ(moved.public_key(), test::public_key_of(seed));
  EXPECT_TRUE(ed25519_verify(moved.public_key(), "m", moved.sign("m")));
}

TEST(HostKey, BackupPathAddsBakToTheFileName) {
  EXPECT_EQ(host_key_backup_path("/a/b/host.key"), fs::path("/a/b/host.key.bak"));
  EXPECT_EQ(host_key_backup_path("host.key"), fs::path("host.key.bak"));
}

}  // namespace
}  // namespace tarvexo
