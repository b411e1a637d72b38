#include "siem/custom_logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "host/files.hpp"
#include "foundation/shared_checks.hpp"
#include "foundation/text.hpp"
#include "foundation/unix_time.hpp"
#include "siem/custom_log_analysis.hpp"

namespace tarvexo::siem {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view kDefaultLabel = "custom-log";

struct UtcDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
};

UtcDate utc_date(std::uint64_t now_secs) {
  const std::chrono::sys_seconds now{std::chrono::seconds(static_cast<std::int64_t>(now_secs))};
  const auto days = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{days};
  const auto hour = std::chrono::duration_cast<std::chrono::hours>(now - days).count();
  return UtcDate{static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), static_cast<unsigned>(hour)};
}

// The value in decimal, zero-padded to `width` digits.
std::string padded(long long value, std::size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::string fill_date_placeholders(std::string_view entry, const UtcDate& date) {
  std::string out;
  for (std::size_t at = 0; at < entry.size(); ++at) {
    if (entry[at] != '%' || at + 1 == entry.size()) {
      out.push_back(entry[at]);
      continue;
    }
    switch (entry[at + 1]) {
      case 'Y': out += padded(date.year, 4); break;
      case 'm': out += padded(date.month, 2); break;
      case 'd': out += padded(date.day, 2); break;
      case 'H': out += padded(date.hour, 2); break;
      case 'y': out += padded(((date.year % 100) + 100) % 100, 2); break;
      case '%': out.push_back('%'); break;
      default: out.push_back('%'); continue;  // the next character is copied as it is
    }
    ++at;
  }
  return out;
}

bool is_usable_path_text(std::string_view path) {
  return !path.empty() && path.size() <= kMaxLogPathBytes && path.find('\0') == std::string_view::npos &&
         path.find("..") == std::string_view::npos;
}

bool has_wildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool names_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// The first `limit` entries of `dir` the system hands out whose names are valid
// UTF-8, match `pattern` and pass `keep`.
template <typename Keep>
std::vector<fs::path> matching_entries(const fs::path& dir, std::string_view pattern, std::size_t limit, Keep&& keep) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator it(dir, error);
  for (std::size_t seen = 0; !error && it != fs::directory_iterator() && seen < limit; it.increment(error), ++seen) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    if (is_valid_utf8(name) && path_matches_exclusion(pattern, name) && keep(entry)) found.push_back(entry);
  }
  return found;
}

class FileList {
 public:
  // Adds the path unless it is there already; false once a wildcard match has filled
  // the list, which ends the whole expansion.
  bool add(std::string path, bool by_wildcard) {
    if (std::ranges::find(paths_, path) == paths_.end()) paths_.push_back(std::move(path));
    return !(by_wildcard && paths_.size() >= kMaxLogFiles);
  }
  std::vector<std::string> take() { return std::move(paths_); }

 private:
  std::vector<std::string> paths_;
};

// False when the list is full.
bool expand_wildcard_entry(const fs::path& path, FileList& list) {
  const std::string file_pattern = path.filename().string();
  const fs::path dir = path.parent_path();
  if (file_pattern.empty() || dir.empty()) return true;

  std::vector<fs::path> dirs;
  if (has_wildcard(dir.string())) {
    const std::string dir_pattern = dir.filename().string();
    const fs::path base = dir.parent_path();
    if (dir_pattern.empty() || base.empty() || base.string().find('*') != std::string::npos) return true;
    std::error_code error;
    if (fs::directory_iterator probe(base, error); error) return true;
    dirs = matching_entries(base, dir_pattern, kMaxWildcardBaseEntries, [](const fs::path& p) { return names_directory(p); });
  } else if (names_directory(dir)) {
    dirs.push_back(dir);
  }

  for (const fs::path& each : dirs) {
    auto files = matching_entries(each, file_pattern, kMaxWildcardDirEntries,
                                  [](const fs::path& p) { return names_regular_file(p); });
    std::ranges::sort(files);
    for (const fs::path& file : files) {
      const std::string full = file.string();
      const std::string_view text = trim(full);
      if (is_usable_path_text(text) && !list.add(std::string(text), true)) return false;
    }
  }
  return true;
}

std::string label_of(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return !name.empty() && is_valid_utf8(name) ? name : std::string(kDefaultLabel);
}

// Where reading starts, or nothing when the file holds nothing new.
std::optional<std::uint64_t> read_start(const std::optional<LogReadPosition>& stored, std::uint64_t inode,
                                        std::uint64_t size) {
  const auto from_end = [size](std::uint64_t back) { return size > back ? size - back : 0; };
  if (!stored || stored->inode != inode) return from_end(kFirstLogReadBytes);
  std::uint64_t start = stored->offset > size ? from_end(kFirstLogReadBytes) : stored->offset;
  start = std::max(start, from_end(kMaxLogReadBytes));
  if (start == size) return std::nullopt;
  return start;
}

}  // namespace

std::vector<std::string> expand_log_file_entries(std::span<const std::string> entries, std::uint64_t now_secs) {
  const UtcDate date = utc_date(now_secs);
  FileList list;
  for (const std::string& entry : entries.first(std::min(entries.size(), kMaxLogFileEntries))) {
    const std::string filled = fill_date_placeholders(entry, date);
    const std::string_view path = trim(filled);
    if (!is_usable_path_text(path)) continue;
    if (!has_wildcard(path)) {
      if (names_regular_file(fs::path(path))) list.add(std::string(path), false);
      continue;
    }
    if (!expand_wildcard_entry(fs::path(path), list)) break;
  }
  return list.take();
}

std::optional<std::string> read_new_log_text(const std::string& path,
                                             std::map<std::string, LogReadPosition>& offsets) {
  // Not blocking at open: a FIFO put at the path must not stall the pass.
  auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  const UniqueFd& fd = file->fd;
  const struct stat& info = file->info;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;

  const auto inode = static_cast<std::uint64_t>(info.st_ino);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto stored = offsets.find(path);
  const auto start =
      read_start(stored == offsets.end() ? std::nullopt : std::optional(stored->second), inode, size);
  if (!start) return std::nullopt;

  // Only up to the size seen above: bytes appended since belong to the next pass,
  // which starts at that size.
  std::string bytes(static_cast<std::size_t>(size - *start), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(*start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  offsets[path] = LogReadPosition{inode, size};
  return decode_utf8_lossy(bytes);
}

std::vector<detection::SecurityEvent> collect_custom_log_events(const SiemSettings& settings, SiemCollector& state) {
  return collect_custom_log_events_at(settings, state, static_cast<std::uint64_t>(unix_time_now_secs()));
}

std::vector<detection::SecurityEvent> collect_custom_log_events_at(const SiemSettings& settings, SiemCollector& state,
                                                        std::uint64_t now_secs) {
  std::vector<detection::SecurityEvent> events;
  for (const std::string& path : expand_log_file_entries(settings.log_files, now_secs)) {
    auto text = read_new_log_text(path, state.custom_log_offsets);
    if (!text) continue;
    auto found = scan_custom_logs(label_of(path), *text, settings.log_keywords, settings.log_multiline,
                                  settings.log_multiline_regex);
    std::ranges::move(found, std::back_inserter(events));
  }
  return events;
}

}  // namespace tarvexo::siem
