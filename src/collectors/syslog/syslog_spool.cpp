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

void remove_stale_syslog_spool_temps(const fs::path& spool_path) {
  remove_stale_temporary_files(spool_path.parent_path(), kSpoolTempStem);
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
