#include "siem/custom_logs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace tarvexo::siem {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// 2026-12-16 23:30:00 UTC: already 2026-12-17 at UTC+14.
const std::uint64_t kLateEvening =
    static_cast<std::uint64_t>(sys_seconds{sys_days{2026y / 12 / 16} + 23h + 30min}.time_since_epoch().count());

class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string path_text(const fs::path& p) { return p.string(); }

TEST(ExpandLogFileEntries, PlaceholdersAndSkippedEntries) {
  LocalZone zone("Pacific/Kiritimati");
  test::TempDir dir;
  for (const char* name : {"app-2026-12-16.log", "app-2026-12-17.log", "h23-26%.log", "q%q%", "plain.log"}) {
    test::write_text_file(dir / name, "x\n");
  }
  fs::create_directories(dir / "sub");
  const std::string base = path_text(dir.path()) + "/";
  const std::string long_name(241 - base.size(), 'L');
  test::write_text_file(dir / long_name, "x\n");
  std::string with_nul = base + "plain.log";
  with_nul += '\0';

  const std::vector<std::string> entries = {
      "  " + base + "app-%Y-%m-%d.log ", base + "h%H-%y%%.log", base + "q%q%", base + "sub/../plain.log",
      with_nul,  base + long_name,       base + "plain.log",  base + "plain.log", base + "missing.log",
      base + "sub",
  };
  EXPECT_EQ(expand_log_file_entries(entries, kLateEvening),
            (std::vector<std::string>{base + "app-2026-12-16.log", base + "h23-26%.log", base + "q%q%",
                                      base + "plain.log"}));
}

TEST(ExpandLogFileEntries, WildcardDirectoryLevel) {
  test::TempDir dir;
  for (const char* name : {"sites/s1/a.log", "sites/s2/C.LOG", "sites/s2/b.log", "sites/s2/c.txt",
                           "sites/other/x.log", "sites/s3.log"}) {
    test::write_text_file(dir / name, "x\n");
  }
  fs::create_directories(dir / "sites/s4/d.log");  // a directory, not a file
  auto found = expand_log_file_entries(std::vector<std::string>{path_text(dir / "sites/s?/*.log")}, 0);
  std::ranges::sort(found);  // directories come in the order the system lists them
  EXPECT_EQ(found, (std::vector<std::string>{path_text(dir / "sites/s1/a.log"), path_text(dir / "sites/s2/C.LOG"),
                                            path_text(dir / "sites/s2/b.log")}));
  EXPECT_TRUE(expand_log_file_entries(std::vector<std::string>{"*.log", path_text(dir / "*/s?/*.log")}, 0).empty())
      << "no directory, or a \"*\" above the one wildcard level";
}

std::string numbered(int i) { return std::string(i < 10 ? "f0" : "f") + std::to_string(i) + ".log"; }

TEST(ExpandLogFileEntries, TwentyFiveMatchesEndTheExpansion) {
  test::TempDir dir;
  std::vector<std::string> expected;
  for (int i = 29; i >= 0; --i) {
    const std::string name = numbered(i);
    test::write_text_file(dir / "many" / name, "x\n");
  }
  for (int i = 0; i < 25; ++i) expected.push_back(path_text(dir / "many" / numbered(i)));
  test::write_text_file(dir / "later.log", "x\n");
  const std::vector<std::string> entries = {path_text(dir / "many/*.log"), path_text(dir / "later.log")};
  EXPECT_EQ(expand_log_file_entries(entries, 0), expected);
}

void append(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST(ReadNewLogText, TailingTable) {
  test::TempDir dir;
  const fs::path log = dir / "app.log";
  const std::string path = path_text(log);
  std::map<std::string, LogReadPosition> offsets;

  const std::string mib = pattern_bytes(1 << 20);
  test::write_text_file(log, mib);
  EXPECT_EQ(read_new_log_text(path, offsets), mib.substr(mib.size() - 65536)) << "a new file";
  const std::uint64_t inode = offsets.at(path).inode;
  EXPECT_EQ(offsets.at(path).offset, mib.size());

  append(log, "0123456789");
  EXPECT_EQ(read_new_log_text(path, offsets), "0123456789");
  EXPECT_EQ(read_new_log_text(path, offsets), std::nullopt) << "offset equal to size";
  EXPECT_EQ(offsets.at(path).offset, mib.size() + 10);

  fs::resize_file(log, 100);
  EXPECT_EQ(read_new_log_text(path, offsets), mib.substr(0, 100)) << "truncated: from 0";
  EXPECT_EQ(offsets.at(path), (LogReadPosition{inode, 100}));

  append(log, pattern_bytes(300 * 1024));
  EXPECT_EQ(read_new_log_text(path, offsets)->size(), kMaxLogReadBytes) << "grown past 128 KiB";

  fs::rename(log, dir / "app.log.1");
  const std::string rotated = pattern_bytes(200 * 1024);
  test::write_text_file(log, rotated);
  EXPECT_EQ(read_new_log_text(path, offsets), rotated.substr(rotated.size() - 65536)) << "rotated";
  EXPECT_NE(offsets.at(path).inode, inode);

  test::write_text_file(dir / "bad.log", "ok \xff\n");
  EXPECT_EQ(read_new_log_text(path_text(dir / "bad.log"), offsets), "ok \uFFFD\n");
  EXPECT_EQ(read_new_log_text(path_text(dir / "absent.log"), offsets), std::nullopt);
  EXPECT_EQ(read_new_log_text(path_text(dir.path()), offsets), std::nullopt);
}

TEST(ReadNewLogText, NothingPastTheSizeOfTheOpenFile) {
  // The kernel reports size 0 for this regular file yet serves bytes from it: what
  // lies past the size taken at open is left for the pass that starts there.
  std::map<std::string, LogReadPosition> offsets;
  EXPECT_EQ(read_new_log_text("/proc/self/status", offsets), "");
  EXPECT_EQ(offsets.at("/proc/self/status").offset, 0u);
  EXPECT_EQ(read_new_log_text("/proc/self/status", offsets), std::nullopt);
}

TEST(ReadNewLogText, FifoIsSkippedWithoutBlocking) {
  test::TempDir dir;
  const fs::path fifo = dir / "app.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::map<std::string, LogReadPosition> offsets;
  EXPECT_EQ(read_new_log_text(path_text(fifo), offsets), std::nullopt);
  EXPECT_TRUE(offsets.empty());
}

TEST(CollectCustomLogEvents, ScansWhatIsNewWithTheFileName) {
  test::TempDir dir;
  test::write_text_file(dir / "access.log", "192.0.2.1 - - [x] \"GET /?q=%3Cscript%3E\"\nquiet\n");
  SiemSettings settings;
  settings.log_files = {path_text(dir / "access.log"), path_text(dir / "access.log")};
  settings.log_keywords = {"quiet"};
  SiemCollector state;
  auto events = collect_custom_log_events_at(settings, state, 0);
  ASSERT_EQ(events.size(), 2u) << "a file listed twice is read once";
  EXPECT_EQ(events[0].rule_code, "web_xss_attempt");
  EXPECT_EQ(events[0].channel, "access.log");
  EXPECT_EQ(events[1].rule_code, "custom_log_match");
  EXPECT_TRUE(collect_custom_log_events_at(settings, state, 0).empty()) << "nothing new, no scan";
}

}  // namespace
}  // namespace tarvexo::siem
