#include "trust/task_keyring.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "foundation/encoding.hpp"
#include "trust/builtin_keys.hpp"
#include "support/temp_dir.hpp"
#include "support/signed_records.hpp"

namespace tarvexo::trust {
namespace {
namespace fs = std::filesystem;

Ed25519PublicKey key_of(std::string_view label) {
  return test::public_key_of(test::test_seed(label));
}

trust::KeyEntry key_entry(std::string id, std::string_view label) {
  return trust::KeyEntry{std::move(id), test::public_key_base64(test::test_seed(label))};
}

trust::Manifest keyring_manifest(std::vector<trust::KeyEntry> keys, std::vector<std::string> revoked) {
  trust::Manifest m;
  m.version = "2.0.0";
  m.macos_pkg = "agent.pkg";
  m.keyring_seq = 4;
  m.task_keys = std::move(keys);
  m.revoked_task_kids = std::move(revoked);
  test::sign_manifest(m);
  return m;
}

std::vector<std::string> ids_of(const trust::TaskKeyring& ring) {
  std::vector<std::string> ids;
  for (const auto& entry : ring.entries) ids.push_back(entry.id);
  return ids;
}

const Ed25519PublicKey& t1_key() { return trust::builtin_task_key_table()[0].key; }

class TaskKeyringTest : public ::testing::Test {
 protected:
  fs::path state_dir() const { return dir_.path() / "state"; }
  void store(const trust::Manifest& m) { store_text(trust::serialize_manifest_compact(m)); }
  void store_text(std::string_view text) {
    test::write_text_file(state_dir() / trust::kTaskKeyringManifestFileName, text);
  }
  trust::TaskKeyring ring() { return trust::load_task_keyring(cache_, state_dir()); }

  test::TempDir dir_;
  trust::TaskKeyringCache cache_;  // empty, as at process start
};

TEST_F(TaskKeyringTest, NoManifestGivesTheBuiltInKey) {
  trust::TaskKeyring r = ring();
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0], (trust::TaskKeyringEntry{"t1", t1_key()}));
}

TEST_F(TaskKeyringTest, Table) {
  std::vector<trust::KeyEntry> seventeen;
  for (int i = 1; i <= 17; ++i) {
    seventeen.push_back(key_entry("k" + std::to_string(i), "k" + std::to_string(i)));
  }
  std::vector<std::string> first_sixteen = {"t1"};
  for (int i = 1; i <= 16; ++i) first_sixteen.push_back("k" + std::to_string(i));

  struct Case {
    const char* name;
    trust::Manifest manifest;
    std::vector<trust::TaskKeyringEntry> expected;
  };
  const Case cases[] = {
      {"t1 revoked and a new key",
       keyring_manifest({key_entry("n1", "n1")}, {"t1"}),
       {{"n1", key_of("n1")}}},
      {"same id as the built-in key replaces it in place",
       keyring_manifest({key_entry("a", "a"), key_entry("t1", "new t1")}, {}),
       {{"t1", key_of("new t1")}, {"a", key_of("a")}}},
      {"later entry with the same id replaces the earlier one in place",
       keyring_manifest({key_entry("a", "a1"), key_entry("b", "b"), key_entry("a", "a2")}, {}),
       {{"t1", t1_key()}, {"a", key_of("a2")}, {"b", key_of("b")}}},
      {"revoked manifest key",
       keyring_manifest({key_entry("a", "a"), key_entry("b", "b")}, {"a"}),
       {{"t1", t1_key()}, {"b", key_of("b")}}},
      {"revocation is exact", keyring_manifest({key_entry("a", "a")}, {"T1", "A"}),
       {{"t1", t1_key()}, {"a", key_of("a")}}},
      {"everything revoked", keyring_manifest({}, {"t1"}), {}},
      {"pubkey with blanks around it",
       keyring_manifest({trust::KeyEntry{"a", " \t" + test::public_key_base64(test::test_seed("a")) +
                                           "\n\xE2\x80\x83"}},
                        {}),
       {{"t1", t1_key()}, {"a", key_of("a")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trust::TaskKeyringCache cache;
    store(c.manifest);
    EXPECT_EQ(trust::load_task_keyring(cache, state_dir()).entries, c.expected);
  }

  trust::TaskKeyringCache cache;
  store(keyring_manifest(seventeen, {}));
  EXPECT_EQ(ids_of(trust::load_task_keyring(cache, state_dir())), first_sixteen) << "17th key ignored";
}

TEST_F(TaskKeyringTest, EachMalformedEntryIsSkippedAlone) {
  auto base64_of = [](std::size_t size, std::uint8_t fill) {
    return base64_encode(Bytes(size, fill), Base64Padding::required);
  };
  Bytes neutral(32, 0);
  neutral[0] = 1;  // the neutral element: a point, but of small order
  const std::string good = test::public_key_base64(test::test_seed("m"));
  struct Case {
    const char* name;
    trust::KeyEntry entry;
  };
  const Case cases[] = {
      {"id of 33 bytes", {std::string(33, 'a'), good}},
      {"empty id", {"", good}},
      {"id with a blank", {"a b", good}},
      {"id with a slash", {"a/b", good}},
      {"id with a non-ASCII letter", {"\xC3\xA9", good}},
      {"pubkey without padding", {"m", good.substr(0, 43)}},
      {"pubkey of 31 bytes", {"m", base64_of(31, 9)}},
      {"pubkey of 33 bytes", {"m", base64_of(33, 9)}},
      {"pubkey not a curve point", {"m", base64_of(32, 0xFF)}},
      {"pubkey of small order", {"m", base64_encode(neutral, Base64Padding::required)}},
      {"pubkey in the URL-safe alphabet", {"m", std::string(43, '_') + "="}},
      {"empty pubkey", {"m", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trust::TaskKeyringCache cache;
    store(keyring_manifest({key_entry("a", "a"), c.entry, key_entry("b", "b")}, {}));
    EXPECT_EQ(ids_of(trust::load_task_keyring(cache, state_dir())),
              (std::vector<std::string>{"t1", "a", "b"}));
  }

  // A 32-character id is still well formed.
  trust::TaskKeyringCache cache;
  store(keyring_manifest({key_entry(std::string(32, 'z'), "z"), key_entry("A.b_c-9", "c")}, {}));
  EXPECT_EQ(ids_of(trust::load_task_keyring(cache, state_dir())),
            (std::vector<std::string>{"t1", std::string(32, 'z'), "A.b_c-9"}));
}

TEST_F(TaskKeyringTest, ManifestWithoutSig5IsIgnoredWhole) {
  trust::Manifest m = keyring_manifest({key_entry("a", "a")}, {"t1"});
  m.sig5.clear();
  store(m);
  EXPECT_EQ(ids_of(ring()), (std::vector<std::string>{"t1"}));
  EXPECT_FALSE(trust::load_task_keyring_manifest(state_dir(), trust::builtin_update_key()));
}

// Whoever serves the manifest must not be able to re-split the signed revocation list
// ["k1","k2"] into ["k1,k2"] and so bring both keys back.
TEST_F(TaskKeyringTest, ReSplitRevocationListIsRefused) {
  trust::Manifest m = keyring_manifest({key_entry("k1", "k1"), key_entry("k2", "k2"), key_entry("k3", "k3")},
                                {"k1", "k2"});
  store(m);
  EXPECT_EQ(ids_of(ring()), (std::vector<std::string>{"t1", "k3"}));

  m.revoked_task_kids = {"k1,k2"};
  store(m);
  trust::TaskKeyringCache restarted;
  EXPECT_EQ(ids_of(trust::load_task_keyring(restarted, state_dir())), (std::vector<std::string>{"t1"}));
}

TEST_F(TaskKeyringTest, ColonInAKeyIdRefusesTheManifest) {
  // A colon separates an id from its key in the signed text, so such an id could be
  // a re-split of another key list.
  store(keyring_manifest({key_entry("a", "a"), key_entry("b:c", "b")}, {}));
  EXPECT_EQ(ids_of(ring()), (std::vector<std::string>{"t1"}));
}

TEST_F(TaskKeyringTest, UnusableManifestsLeaveTheBuiltInKey) {
  const std::string good = trust::serialize_manifest_compact(keyring_manifest({key_entry("a", "a")}, {}));
  trust::Manifest tampered = keyring_manifest({key_entry("a", "a")}, {});
  tampered.task_keys[0] = key_entry("a", "attacker");
  trust::Manifest other_key = keyring_manifest({key_entry("a", "a")}, {});
  test::sign_manifest(other_key, test::test_seed("not the update key"));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"key swapped after signing", trust::serialize_manifest_compact(tampered)},
      {"signed by another key", trust::serialize_manifest_compact(other_key)},
      {"text after the document", good + " x"},
      {"form feed after the document", good + "\f"},
      {"not JSON", "manifest"},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trust::TaskKeyringCache cache;
    store_text(c.text);
    EXPECT_EQ(ids_of(trust::load_task_keyring(cache, state_dir())), (std::vector<std::string>{"t1"}));
  }

  trust::TaskKeyringCache cache;
  store_text(" \r\n" + good + "\t\n");
  EXPECT_EQ(ids_of(trust::load_task_keyring(cache, state_dir())), (std::vector<std::string>{"t1", "a"}))
      << "white space around the document is fine";
}

TEST_F(TaskKeyringTest, ManifestReachedThroughALinkCountsAsAbsent) {
  store(keyring_manifest({key_entry("a", "a")}, {}));
  const fs::path linked = dir_.path() / "linked-state";
  fs::create_directory_symlink(state_dir(), linked);
  EXPECT_EQ(ids_of(trust::load_task_keyring(cache_, linked)), (std::vector<std::string>{"t1"}));

  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  fs::create_symlink(state_dir() / trust::kTaskKeyringManifestFileName,
                     other / trust::kTaskKeyringManifestFileName);
  EXPECT_FALSE(trust::load_task_keyring_manifest(other, trust::builtin_update_key()));
}

TEST_F(TaskKeyringTest, FirstLoadFixesTheCacheUntilTheUpdaterReplacesIt) {
  EXPECT_EQ(ids_of(ring()), (std::vector<std::string>{"t1"}));
  const trust::Manifest m = keyring_manifest({key_entry("a", "a")}, {});
  store(m);
  EXPECT_EQ(ids_of(ring()), (std::vector<std::string>{"t1"})) << "a later file is not read";
  EXPECT_EQ(ids_of(trust::load_task_keyring(cache_, state_dir() / "")),
            (std::vector<std::string>{"t1"}))
      << "another spelling of the directory shares the entry";

  {
    // What the self-updater does after storing a newer verified manifest.
    std::lock_guard lock(cache_.mutex);
    trust::TaskKeyringSlot& slot = trust::cached_task_keyring(cache_, state_dir());
    EXPECT_TRUE(slot.loaded);
    EXPECT_FALSE(slot.record);
    slot.record = trust::keyring_from_manifest(m);
  }
  EXPECT_EQ(ids_of(ring()), (std::vector<std::string>{"t1", "a"}));
}

TEST_F(TaskKeyringTest, LoadedRecordKeepsOnlyTheKeyPart) {
  store(keyring_manifest({key_entry("a", "a")}, {"x"}));
  auto record = trust::load_task_keyring_manifest(state_dir(), trust::builtin_update_key());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (trust::TaskKeyringRecord{{key_entry("a", "a")}, {"x"}, 4}));
  EXPECT_FALSE(trust::load_task_keyring_manifest(state_dir(), key_of("not the update key")));
}

trust::Manifest sequenced_manifest(std::uint64_t seq) {
  trust::Manifest m = test::sample_manifest();
  m.keyring_seq = seq;
  test::sign_manifest(m);
  return m;
}

TEST(TaskKeyringStore, LowerSequenceLeavesTheStoredRing) {
  test::TempDir state;
  trust::TaskKeyringCache cache;
  const fs::path stored = state / "task-keyring-manifest.json";

  ASSERT_TRUE(trust::store_task_keyring_manifest(cache, sequenced_manifest(5), state.path()));
  const std::string five = test::read_text_file(stored);
  EXPECT_EQ(five, trust::serialize_manifest_compact(sequenced_manifest(5)));
  EXPECT_EQ(test::file_mode(stored), 0600u);

  EXPECT_FALSE(trust::store_task_keyring_manifest(cache, sequenced_manifest(4), state.path()));
  EXPECT_EQ(test::read_text_file(stored), five);
  EXPECT_EQ(cache.by_directory.begin()->second.record->keyring_seq, 5u);

  // A fresh process loads the stored ring first and still refuses the lower one.
  trust::TaskKeyringCache restarted;
  EXPECT_FALSE(trust::store_task_keyring_manifest(restarted, sequenced_manifest(4), state.path()));
  EXPECT_TRUE(trust::store_task_keyring_manifest(restarted, sequenced_manifest(5), state.path()));
  EXPECT_TRUE(trust::store_task_keyring_manifest(restarted, sequenced_manifest(6), state.path()));
  EXPECT_EQ(restarted.by_directory.begin()->second.record->keyring_seq, 6u);
}

// Only a refusal of kind key_mismatch lets the next key try, whatever it reads; any
// other refusal ends the search, even one worded like a mismatch.
TEST(VerifyWithKeyring, TheKindOfTheRefusalDecidesWhetherTheNextKeyTries) {
  const std::vector<TaskKeyringEntry> ring = {{"a", key_of("a")}, {"b", key_of("b")}};
  struct Case {
    const char* name;
    Error first;   // the first key's refusal; the second key verifies
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"mismatch in other words", {"not this key", ErrorKind::key_mismatch}, std::string("b")},
      {"other refusal worded as a mismatch", {"mismatch", ErrorKind::general}, fail("mismatch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_with_keyring(ring, std::nullopt, "no keys", "unknown", "mismatch",
                                        [&](const Ed25519PublicKey& key) -> Result<std::string> {
                                          if (key == key_of("a")) return fail(c.first);
                                          return std::string("b");
                                        });
    ASSERT_EQ(verified.has_value(), c.expected.has_value());
    if (verified) EXPECT_EQ(*verified, *c.expected);
    if (!verified) EXPECT_EQ(verified.error().message, c.expected.error().message);
  }
  auto none = verify_with_keyring(ring, std::nullopt, "no keys", "unknown", "mismatch",
                                  [](const Ed25519PublicKey&) -> Result<std::string> {
                                    return fail(ErrorKind::key_mismatch, "not this key");
                                  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "mismatch");
  EXPECT_EQ(none.error().kind, ErrorKind::key_mismatch);
}

}  // namespace
}  // namespace tarvexo::trust
