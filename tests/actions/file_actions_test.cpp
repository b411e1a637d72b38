// The critical-path guard as a pure function, and the file explorer's list, read and
// delete on test directories only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/critical_path_guard.hpp"
#include "actions/file_actions.hpp"
#include "host/command_runner.hpp"
#include "foundation/json.hpp"
#include "foundation/text.hpp"
#include "support/temp_dir.hpp"
#include "trust/task_result.hpp"

namespace tarvexo::actions {
namespace {

namespace fs = std::filesystem;

TEST(CriticalPathGuard, TellsTheSystemsAndTheAgentsPathsFromTheRest) {
  const struct {
    std::string_view path;
    bool critical;
  } cases[] = {
      {"/etc/hosts", true},
      {"  /etc/hosts  ", true},
      {"/Library/LaunchDaemons/x", true},
      {"/System/Library/x", true},
      {"C:/Windows/x", true},
      {"C:\\Windows\\win.ini", true},
      {"/Users/a/TarVexo/notes.txt", true},
      {"/opt/TARVEXO", true},
      {"/private/etc/hosts", true},
      {"/private/etc/sudoers", true},
      {"/etc", false},
      {"/private/etc", false},
      {"/usr/local/bin/tool", false},
      {"/Users/a/x", false},
      {"/private/tmp/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_critical_system_path(c.path), c.critical) << c.path;
}

class FileActions : public ::testing::Test {
 protected:
  static json::Value reply(const ActionResult& result) {
    EXPECT_TRUE(result.ok) << result.message;
    return json::parse(result.message).value_or(json::Value{});
  }
  static std::vector<std::string> names(const json::Value& listing) {
    std::vector<std::string> out;
    for (const auto& entry : listing["entries"]) out.push_back(entry["name"].get<std::string>());
    return out;
  }

  test::TempDir dir_{"files-"};
};

TEST_F(FileActions, ListsDirectoriesFirstByLowerCasedNameAndLinksAsFiles) {
  test::write_text_file(dir_ / "b", "bb");
  test::write_text_file(dir_ / "Émile", "");
  test::write_text_file(dir_ / "a.txt", "a");
  fs::create_directory(dir_ / "Zeta");
  fs::create_directory(dir_ / "alpha");
  fs::create_directory_symlink(dir_ / "alpha", dir_ / "link-to-dir");

  const json::Value listing = reply(list_directory_action("  " + dir_.path().string() + " "));

  EXPECT_EQ(names(listing), (std::vector<std::string>{"alpha", "Zeta", "a.txt", "b", "link-to-dir", "Émile"}));
  EXPECT_EQ(listing["path"], dir_.path().string());
  EXPECT_EQ(listing["parent"], dir_.path().parent_path().string());
  const json::Value& link = listing["entries"][4];
  EXPECT_EQ(link["is_dir"], false);
  EXPECT_EQ(link["size"], (dir_ / "alpha").string().size());
  EXPECT_EQ(listing["entries"][0]["size"], 0);
  EXPECT_EQ(listing["entries"][3]["size"], 2);
  EXPECT_GT(listing["entries"][3]["mtime"].get<std::int64_t>(), 0);
}

TEST_F(FileActions, StopsAtFiveHundredEntriesReadAndKeepsDirectoriesFirst) {
  for (int i = 0; i < 2000; ++i) {
    const fs::path entry = dir_ / ("e" + std::to_string(10000 + i));
    if (i % 10 == 0) {
      fs::create_directory(entry);
    } else {
      ::close(::open(entry.c_str(), O_WRONLY | O_CREAT, 0644));
    }
  }
  const ActionResult listed = list_directory_action(dir_.path().string());
  EXPECT_LE(count_scalars(listed.message), trust::kMaxTaskOutputChars);
  const json::Value listing = reply(listed);
  const json::Value& entries = listing["entries"];
  // 500 read; those that do not fit the task result are counted, never cut apart.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.size() + listing["omitted"].get<std::size_t>(), kMaxListedEntries);
  bool files_began = false;
  for (const auto& entry : entries) {
    if (!entry["is_dir"].get<bool>()) files_began = true;
    EXPECT_FALSE(files_began && entry["is_dir"].get<bool>()) << entry.dump();
  }
}

TEST_F(FileActions, ListingKeepsWholeEntriesWithinTheTaskResultLimit) {
  struct Case {
    std::size_t files;
    std::size_t name_scalars;
    bool cut;
  };
  const Case cases[] = {
      {3, 10, false},
      {20, 100, false},   // about 2,700 characters: fits whole
      {40, 100, true},    // about 5,400: cut
      {60, 120, true},    // multi-byte names count as characters, not bytes
  };
  for (const Case& c : cases) {
    const test::TempDir dir("ls-");
    for (std::size_t i = 0; i < c.files; ++i) {
      std::string name = std::to_string(1000 + i) + "-";
      while (count_scalars(name) < c.name_scalars) name += c.name_scalars > 100 ? "\u00e9" : "x";
      test::write_text_file(dir / name, "");
    }
    const ActionResult listed = list_directory_action(dir.path().string());
    const std::string trace = std::to_string(c.files) + " x " + std::to_string(c.name_scalars);
    ASSERT_TRUE(listed.ok) << trace;
    EXPECT_LE(count_scalars(listed.message), trust::kMaxTaskOutputChars) << trace;
    const json::Value listing = reply(listed);
    const std::size_t shown = listing["entries"].size();
    EXPECT_EQ(listing.contains("omitted"), c.cut) << trace;
    const std::size_t omitted = c.cut ? listing["omitted"].get<std::size_t>() : 0;
    EXPECT_EQ(shown + omitted, c.files) << trace;
    if (!c.cut) continue;
    EXPECT_GT(omitted, 0u) << trace;
    // One more entry would not have fitted.
    const std::size_t next = count_scalars(json::dump_compact(listing["entries"][0])) + 1;
    EXPECT_GT(count_scalars(listed.message) + next, trust::kMaxTaskOutputChars) << trace;
  }
}

TEST_F(FileActions, ListsTheRootWithoutAPayloadAndAcceptsDotDot) {
  const json::Value root = reply(list_directory_action(std::nullopt));
  EXPECT_EQ(root["path"], "/");
  EXPECT_TRUE(root["parent"].is_null());

  fs::create_directory(dir_ / "sub");
  test::write_text_file(dir_ / "visible", "");
  const json::Value up = reply(list_directory_action((dir_ / "sub/..").string()));
  EXPECT_EQ(names(up), (std::vector<std::string>{"sub", "visible"}));

  EXPECT_EQ(list_directory_action("/" + std::string(260, 'x')), refused("Geçersiz dosya yolu."));
  const ActionResult missing = list_directory_action((dir_ / "absent").string());
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.message.starts_with("Dizin okunamadı (" + (dir_ / "absent").string() + "): "));
}

TEST_F(FileActions, ReadsTheFirst128KiBAsLossyText) {
  std::string big(1024 * 1024, 'x');
  big[0] = 'A';
  test::write_text_file(dir_ / "big.log", big);
  const ActionResult read = read_file_action((dir_ / "big.log").string());
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.message, big.substr(0, kMaxReadBytes));

  test::write_text_file(dir_ / "binary", std::string("ok\xff\xfe!", 5));
  EXPECT_EQ(read_file_action((dir_ / "binary").string()), (ActionResult{true, "ok\uFFFD\uFFFD!"}));

  EXPECT_EQ(read_file_action((dir_ / "a/../big.log").string()), refused("Geçersiz dosya yolu."));
  EXPECT_EQ(read_file_action(" "), refused("Geçersiz dosya yolu."));
  const ActionResult missing = read_file_action((dir_ / "absent").string());
  EXPECT_TRUE(missing.message.starts_with("Dosya açılamadı (")) << missing.message;
}

TEST_F(FileActions, ReadingAFifoDoesNotWaitForAWriter) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(read_file_action((dir_ / "pipe").string()), (ActionResult{true, ""}));
}

TEST_F(FileActions, DeleteAnswersTheDigestSha256sumGives) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
  const fs::path file = dir_ / "payload.bin";
  test::write_text_file(file, content);
  const CollectedRun sum = run_command_collecting(Command{.program = "sha256sum", .args = {file.string()}}, 30);
  ASSERT_TRUE(sum.succeeded());

  const json::Value deleted = reply(delete_file_action(file.string()));

  EXPECT_EQ(deleted["sha256"], sum.stdout_bytes.substr(0, 64));
  EXPECT_EQ(deleted["size"], content.size());
  EXPECT_EQ(deleted["deleted"], true);
  EXPECT_EQ(deleted["path"], file.string());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(FileActions, DeleteRefusesWhatItMustNotTouch) {
  fs::create_directory(dir_ / "real");
  test::write_text_file(dir_ / "real/x", "x");
  fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
  fs::create_directory(dir_ / "folder");
  const fs::path sparse = dir_ / "sparse.img";
  const std::uint64_t sparse_size = 600ull * 1024 * 1024;
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(sparse_size)), 0);
  ::close(fd);

  const std::string critical = "Kritik işletim sistemi veya Tarvexo sistem dosyası silinemez.";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "Geçersiz veya güvensiz dosya yolu."},
      {(dir_ / "real/../real/x").string(), "Geçersiz veya güvensiz dosya yolu."},
      {"/etc/hosts", critical},
      {"/Library/LaunchDaemons/x.plist", critical},
      {"C:\\Windows\\win.ini", critical},
      {(dir_ / "tarVEXO.cfg").string(), critical},
      {(dir_ / "linked/x").string(), "Sembolik bağlantı / reparse noktası hedeflerine erişim engellendi."},
      {(dir_ / "folder").string(), "Yalnızca normal dosyalar üzerinde işlem yapılabilir."},
      {sparse.string(), "Dosya boyutu 512 MB sınırını aşıyor (" + std::to_string(sparse_size) + " bayt)."},
  };
  for (const auto& c : cases) EXPECT_EQ(delete_file_action(c.path), refused(c.message)) << c.path;
  const ActionResult missing = delete_file_action((dir_ / "absent").string());
  EXPECT_TRUE(missing.message.starts_with("Dosya bilgisi alınamadı (")) << missing.message;
  EXPECT_TRUE(fs::exists(dir_ / "real/x"));
  EXPECT_TRUE(fs::exists(sparse));
}

}  // namespace
}  // namespace tarvexo::actions
