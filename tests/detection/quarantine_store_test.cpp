// The quarantine store under a temporary system root: files in, records kept, files
// back out, and every refusal leaving both the file and the store as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "detection/quarantine_store.hpp"
#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::detection {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void make_sparse_file(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

class QuarantineStore : public ::testing::Test {
 protected:
  fs::path store() const { return root_.path() / "etc/tarvexo/quarantine"; }
  fs::path file(std::string_view name, std::string_view text) const {
    fs::path path = files_ / name;
    test::write_text_file(path, text);
    return path;
  }
  static ActionResult quarantine(std::string_view path) {
    return run_quarantine_file_action(json::Value{{"path", path}});
  }
  static ActionResult restore(std::string_view digest) {
    return run_restore_quarantine_action(json::Value{{"sha256", digest}});
  }
  static QuarantineRecord record_of(const ActionResult& result) {
    auto record = json::parse_object_as<QuarantineRecord>(result.message);
    EXPECT_TRUE(record.has_value()) << result.message;
    return record.value_or(QuarantineRecord{});
  }
  void write_record(std::string_view digest, std::string_view original_path) const {
    QuarantineRecord record{.original_path = std::string(original_path), .sha256 = std::string(digest)};
    test::write_text_file(store() / (std::string(digest) + ".json"), json::write_compact(record));
    test::write_text_file(store() / (std::string(digest) + ".qbin"), "stored");
  }

  test::TempSystemRoot root_;
  test::TempDir files_{"qtest-"};
};

TEST_F(QuarantineStore, MovesTheFileOutOfReachAndRecordsTheTrimmedPath) {
  const fs::path path = file("invoice.exe", "MZ payload");
  const std::string digest = sha256_hex(std::string_view("MZ payload"));

  const ActionResult result = quarantine("  " + path.string() + "\t");

  ASSERT_TRUE(result.ok) << result.message;
  const QuarantineRecord record = record_of(result);
  EXPECT_EQ(record.original_path, path.string());
  EXPECT_TRUE(record.quarantined);
  EXPECT_EQ(record.sha256, digest);
  EXPECT_EQ(record.size, 10u);
  EXPECT_GT(record.quarantined_at, 0u);
  EXPECT_TRUE(result.message.starts_with(R"({"original_path":)")) << "keys in their declared order";
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(test::file_mode(store() / (digest + ".qbin")), 0000u);
  EXPECT_EQ(test::read_text_file(store() / (digest + ".qbin")), "MZ payload");
  EXPECT_EQ(test::read_text_file(store() / (digest + ".json")), result.message);
}

TEST_F(QuarantineStore, AnEmptyFileIsStoredUnderTheDigestOfNothing) {
  const fs::path path = file("empty", "");
  const ActionResult result = quarantine(path.string());
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(record_of(result).sha256, kEmptyDigest);
  EXPECT_EQ(record_of(result).size, 0u);
  EXPECT_TRUE(fs::exists(store() / (std::string(kEmptyDigest) + ".qbin")));
}

TEST_F(QuarantineStore, TakesExactlyOneHundredMebibytesAndNotOneByteMore) {
  const fs::path limit = files_ / "limit.bin";
  const fs::path over = files_ / "over.bin";
  make_sparse_file(limit, kMaxQuarantineFileBytes);
  make_sparse_file(over, kMaxQuarantineFileBytes + 1);

  const ActionResult taken = quarantine(limit.string());
  EXPECT_TRUE(taken.ok) << taken.message;
  EXPECT_EQ(record_of(taken).size, kMaxQuarantineFileBytes);
  EXPECT_EQ(quarantine(over.string()), refused("100 MB üzerindeki dosyalar karantinaya alınamaz."));
  EXPECT_TRUE(fs::exists(over));
}

TEST_F(QuarantineStore, RefusesUnsafeCriticalLinkedAndIrregularTargets) {
  const fs::path real_dir = files_ / "real";
  test::write_text_file(real_dir / "doc.txt", "text");
  fs::create_directory_symlink(real_dir, files_ / "linked");
  fs::create_symlink(real_dir / "doc.txt", files_ / "link.txt");
  const std::string long_path = "/" + std::string(260, 'x');
  const std::string unsafe = "Geçersiz veya güvensiz dosya yolu.";
  const std::string critical = "Kritik işletim sistemi veya Tarvexo sistem dosyası karantinaya alınamaz.";
  const std::string linked = "Sembolik bağ veya reparse noktası içeren yol reddedildi.";
  const std::string irregular =
      "Yalnızca normal dosyalar karantinaya alınabilir (dizin veya sembolik bağ reddedildi).";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"", unsafe},
      {"   ", unsafe},
      {(files_ / "a..b").string(), unsafe},
      {long_path, unsafe},
      {"/etc/hosts", critical},
      {"/private/etc/sudoers", critical},
      {(files_ / "TarVexo.bin").string(), critical},
      {(files_ / "linked/doc.txt").string(), linked},
      {(files_ / "link.txt").string(), linked},
      {(files_ / "absent").string(), "Hedef dosya bulunamadı: " + (files_ / "absent").string()},
      {real_dir.string(), irregular},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quarantine(c.path), refused(c.message)) << c.path;
  }
  EXPECT_TRUE(fs::exists(real_dir / "doc.txt"));
  EXPECT_FALSE(fs::exists(store()) && !fs::is_empty(store()));
}

TEST_F(QuarantineStore, RefusesEveryFileWhileTheStoreSitsUnderALink) {
  const fs::path path = file("doc.txt", "text");
  fs::create_directories(files_ / "elsewhere");
  fs::create_directory_symlink(files_ / "elsewhere", files_ / "store-link");
  EXPECT_EQ(quarantine_file_to_store(files_ / "store-link/quarantine", path.string()),
            refused("Sembolik bağ veya reparse noktası içeren yol reddedildi."));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(QuarantineStore, PutsTheFileBackWithItsModeWhenTheRecordCannotBeWritten) {
  const fs::path path = file("tool.sh", "#!/bin/sh\n");
  fs::permissions(path, fs::perms(0750));
  const std::string digest = sha256_hex(std::string_view("#!/bin/sh\n"));
  fs::create_directories(store() / (digest + ".json"));

  const ActionResult result = quarantine(path.string());

  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.message.starts_with("Karantina kaydı yazılamadı")) << result.message;
  EXPECT_EQ(test::read_text_file(path), "#!/bin/sh\n");
  EXPECT_EQ(test::file_mode(path), 0750u);
  EXPECT_FALSE(fs::exists(store() / (digest + ".qbin")));
}

TEST_F(QuarantineStore, AFailedRecordKeepsTheCopyAnEarlierRecordOfTheSameContentNeeds) {
  const fs::path first = file("first", "same");
  const std::string digest = sha256_hex(std::string_view("same"));
  ASSERT_TRUE(quarantine(first.string()).ok);
  const fs::path record = store() / (digest + ".json");
  fs::remove(record);
  fs::create_directories(record);

  const fs::path second = file("second", "same");
  EXPECT_FALSE(quarantine(second.string()).ok);

  EXPECT_EQ(test::read_text_file(second), "same");
  EXPECT_TRUE(fs::exists(store() / (digest + ".qbin")));
}

// A record that fails halfway (at a file-size limit here, as at a full disk) leaves
// the earlier record of the same content whole, so that file can still come back.
TEST_F(QuarantineStore, ARecordThatCannotBeWrittenWholeLeavesTheEarlierOneRestorable) {
  const fs::path first = file("first", "same");
  const std::string digest = sha256_hex(std::string_view("same"));
  ASSERT_TRUE(quarantine(first.string()).ok);
  const fs::path record = store() / (digest + ".json");
  const std::string earlier = test::read_text_file(record);

  const fs::path second = file("second", "same");
  {
    test::FileSizeLimit limit(16);
    EXPECT_FALSE(quarantine(second.string()).ok);
  }
  EXPECT_EQ(test::read_text_file(second), "same");
  EXPECT_EQ(test::read_text_file(record), earlier);
  EXPECT_TRUE(restore(digest).ok);
  EXPECT_EQ(test::read_text_file(first), "same");
}

TEST_F(QuarantineStore, RestoresByAnUpperCaseDigestAndReplacesWhatIsThere) {
  const fs::path path = file("report.docm", "macro");
  const ActionResult stored = quarantine(path.string());
  ASSERT_TRUE(stored.ok) << stored.message;
  const std::string digest = record_of(stored).sha256;
  test::write_text_file(path, "a newer file at the same place");

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const ActionResult restored = restore(" " + upper + " ");

  ASSERT_TRUE(restored.ok) << restored.message;
  EXPECT_EQ(restored.message,
            R"({"original_path":")" + path.string() + R"(","restored":true,"sha256":")" + digest + R"("})");
  EXPECT_EQ(test::read_text_file(path), "macro");
  EXPECT_EQ(test::file_mode(path), 0644u);
  EXPECT_FALSE(fs::exists(store() / (digest + ".qbin")));
  EXPECT_FALSE(fs::exists(store() / (digest + ".json")));
}

TEST_F(QuarantineStore, RefusesBadDigestsAndMissingOrBrokenRecords) {
  const std::string digest(64, 'a');
  EXPECT_EQ(restore(std::string(63, 'a')), refused("Geçersiz SHA-256 karantina kimliği."));
  EXPECT_EQ(restore(std::string(64, 'g')), refused("Geçersiz SHA-256 karantina kimliği."));
  EXPECT_EQ(run_restore_quarantine_action(std::nullopt), refused("Geçersiz SHA-256 karantina kimliği."));
  EXPECT_EQ(restore(digest), refused("Karantina kaydı bulunamadı (" + digest + ")."));

  const fs::path record = store() / (digest + ".json");
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"{\"original_path\":", "Karantina metadata JSON okunamadı."},
      {"{\"original_path\":7}", "Orijinal dosya yolu karantina kaydında yok."},
      {"[]", "Orijinal dosya yolu karantina kaydında yok."},
      {"{\"original_path\":\"/x\",\"size\":\"big\"}", "Karantina metadata JSON okunamadı."},
  };
  for (const auto& c : cases) {
    test::write_text_file(record, c.text);
    EXPECT_EQ(restore(digest), refused(c.message)) << c.text;
  }
  write_record(digest, (files_ / "gone").string());
  fs::remove(store() / (digest + ".qbin"));
  EXPECT_EQ(restore(digest), refused("Karantina dosyası (.qbin) eksik."));
}

TEST_F(QuarantineStore, RefusesRecordsThatNameUnsafeTargetsAndLeavesTheStoreAlone) {
  const std::string digest(64, 'b');
  fs::create_directory_symlink(files_.path(), files_ / "via-link");
  const std::string unsafe = "Karantina geri yükleme hedef yolu güvenli değil.";
  const struct {
    std::string target;
    std::string message;
  } cases[] = {
      {"/etc/passwd", unsafe},
      {(files_ / "TarVexo-agent.bin").string(), unsafe},
      {(files_ / "../escape").string(), unsafe},
      {"/" + std::string(260, 'y'), unsafe},
      {(files_ / "via-link/x").string(), "Sembolik bağ veya reparse noktası hedefe geri yükleme reddedildi."},
  };
  for (const auto& c : cases) {
    write_record(digest, c.target);
    EXPECT_EQ(restore(digest), refused(c.message)) << c.target;
    EXPECT_TRUE(fs::exists(store() / (digest + ".qbin")));
    EXPECT_TRUE(fs::exists(store() / (digest + ".json")));
  }
  EXPECT_FALSE(fs::exists(files_ / "via-link/x"));
}

TEST_F(QuarantineStore, RefusesStoreFilesThatAreLinks) {
  const std::string digest(64, 'c');
  write_record(digest, (files_ / "x").string());
  fs::remove(store() / (digest + ".qbin"));
  fs::create_symlink(files_ / "anything", store() / (digest + ".qbin"));
  EXPECT_EQ(restore(digest), refused("Karantina dosyası sembolik bağ olamaz."));
}

TEST_F(QuarantineStore, RefusesAStoredCopyWithAnotherNameAndChangesNoMode) {
  const std::string digest(64, 'e');
  const fs::path outside = file("outside-secret", "secret");
  ::chmod(outside.c_str(), 0640);
  write_record(digest, (files_ / "restored").string());
  const fs::path content = store() / (digest + ".qbin");
  fs::remove(content);
  fs::create_hard_link(outside, content);

  EXPECT_EQ(restore(digest),
            refused("Karantina dosyası tek bağlantılı normal bir dosya değil; geri yükleme reddedildi."));
  EXPECT_EQ(test::file_mode(outside), 0640u);
  EXPECT_FALSE(fs::exists(files_ / "restored"));
  EXPECT_TRUE(fs::exists(content));
  EXPECT_TRUE(fs::exists(store() / (digest + ".json")));
}

TEST_F(QuarantineStore, RestoresAcrossVolumesThroughATemporaryFileBesideTheTarget) {
  // A store on another volume than the target, so that the rename cannot be used.
  std::error_code ec;
  if (fs::status(fs::path("/dev/shm"), ec).type() != fs::file_type::directory) GTEST_SKIP() << "no /dev/shm";
  struct stat shm {}, here {};
  ::stat("/dev/shm", &shm);
  ::stat(files_.path().c_str(), &here);
  if (shm.st_dev == here.st_dev) GTEST_SKIP() << "/dev/shm is on the same volume";
  test::TempDir other_store("/dev/shm/qstore-");
  const std::string digest = sha256_hex(std::string_view("macro"));
  const fs::path path = file("report.docm", "the file there now");
  QuarantineRecord record{.original_path = path.string(), .sha256 = digest};
  test::write_text_file(other_store / (digest + ".json"), json::write_compact(record));
  test::write_text_file(other_store / (digest + ".qbin"), "macro");
  ::chmod((other_store / (digest + ".qbin")).c_str(), 0);

  const ActionResult restored = restore_from_store(other_store.path(), digest);
  ASSERT_TRUE(restored.ok) << restored.message;
  EXPECT_EQ(test::read_text_file(path), "macro");
  EXPECT_EQ(std::distance(fs::directory_iterator(files_.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(other_store / (digest + ".qbin")));
  EXPECT_FALSE(fs::exists(other_store / (digest + ".json")));
}

TEST_F(QuarantineStore, AFailedRestoreLeavesWhatIsThereAndKeepsTheStoredCopy) {
  const std::string digest(64, 'f');
  // A directory where the file should go: neither the rename nor the copy's final
  // rename can replace it.
  fs::create_directories(files_ / "taken" / "inside");
  write_record(digest, (files_ / "taken").string());

  const ActionResult result = restore(digest);
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.message.starts_with("Dosya geri yazılamadı: ")) << result.message;
  EXPECT_TRUE(fs::is_directory(files_ / "taken" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(files_.path()), fs::directory_iterator()), 1);
  const fs::path content = store() / (digest + ".qbin");
  EXPECT_EQ(test::read_text_file(content), "stored");
  EXPECT_EQ(test::file_mode(content), 0u);
  EXPECT_TRUE(fs::exists(store() / (digest + ".json")));
}

TEST(LowerHex, RendersEachByteAsTwoLowerCaseDigits) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(bytes_to_lower_hex(bytes), "000fabff");
  EXPECT_EQ(bytes_to_lower_hex({}), "");
}

}  // namespace
}  // namespace tarvexo::detection
