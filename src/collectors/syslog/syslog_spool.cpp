#include "collectors/syslog/syslog_spool.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include "collectors/syslog/syslog_line.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::collectors::syslog {
namespace fs = std::filesystem;

std::string syslog_spool_text(const SyslogPendingQueue& pending) {
  std::string content;
  for (const auto& item : pending) {
    content += write_syslog_item_json(item);
    content += '\n';
  }
  return content;
}

Result<void> write_syslog_spool(const fs::path& spool_path, const SyslogPendingQueue& pending) {
  if (pending.empty()) {
    std::error_code ignored;
    fs::remove(spool_path, ignored);
    return {};
  }
  AtomicWriteOptions options;
  options.temp_stem = kSpoolTempStem;
  // The operator names the spool path; a linked directory on it (/var/run into /run)
  // is the system's layout, and refusing it would lose every spooled line silently.
  options.follow_directory_links = true;
  return write_file_atomic(spool_path, syslog_spool_text(pending), options);
}

namespace {

// The pid of a temporary spool file's name, if it is one.
std::optional<long long> spool_temp_pid(std::string_view name) {
  const std::string prefix = std::string(kSpoolTempStem) + ".tmp.";
  if (!name.starts_with(prefix)) return std::nullopt;
  auto digits = name.substr(prefix.size());
  if (digits.empty() || !is_ascii_digit(digits.front())) return std::nullopt;
  auto pid = parse_unsigned_decimal<std::uint32_t>(digits);
  if (!pid || *pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return static_cast<long long>(*pid);
}

bool process_is_running(long long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

void remove_stale_syslog_spool_temps(const fs::path& spool_path) {
  std::error_code error;
  fs::path dir = spool_path.parent_path();
  if (dir.empty()) dir = ".";
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    auto pid = spool_temp_pid(entry.path().filename().string());
    if (!pid || *pid == ::getpid() || process_is_running(*pid)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    fs::remove(entry.path(), error);
  }
}

Result<SyslogBatchItem> parse_syslog_spool_item(std::string_view line) {
  if (!is_valid_utf8(line)) return fail("spool line is not UTF-8");
  return json::parse_as<SyslogBatchItem>(trim(line));
}

SyslogPendingQueue parse_syslog_spool(std::string_view text) {
  SyslogPendingQueue pending;
  for (std::string_view line : split_at_line_feeds(text)) {
    if (auto item = parse_syslog_spool_item(line)) pending.push_back(std::move(*item));
  }
  return pending;
}

SyslogPendingQueue reload_syslog_spool(const fs::path& spool_path) {
  // The spool is the collector's own file, bounded by the pending cap when written.
  // UTF-8 is checked line by line, so one damaged line costs only itself.
  auto text = read_file_capped(spool_path, kUncappedSize);
  if (!text) return {};
  return parse_syslog_spool(*text);
}

}  // namespace tarvexo::collectors::syslog
