#pragma once
// The spool file: the pending queue mirrored to disk, one item in JSON form a line,
// so that undelivered lines survive a restart.

#include <deque>
#include <filesystem>
#include <string_view>

#include "collectors/syslog/syslog_item.hpp"
#include "foundation/result.hpp"

namespace tarvexo::collectors::syslog {

using SyslogPendingQueue = std::deque<SyslogBatchItem>;

// While the spool file is replaced, "syslog-spool.tmp.{pid}" exists beside it.
inline constexpr std::string_view kSpoolTempStem = "syslog-spool";

// The spool file's whole content: every item front to back, each followed by a line feed.
std::string syslog_spool_text(const SyslogPendingQueue& pending);

// Replaces the spool file with the queue's content (temporary file, mode 0600, flushed,
// renamed over it), or removes it when the queue is empty. Linked directories on the
// path are followed; the spool file and the temporary file must not be links. The
// queue in memory stays authoritative, so a failure is only reported to the caller,
// which may ignore it.
Result<void> write_syslog_spool(const std::filesystem::path& spool_path,
                                const SyslogPendingQueue& pending);

// One spool line: valid UTF-8 holding an object with the string keys `line`,
// `source_ip` and `received_at` (other keys ignored, none twice), or an array of
// exactly these three strings. The line is trimmed first.
Result<SyslogBatchItem> parse_syslog_spool_item(std::string_view line);

// Removes what a process killed while it rewrote the spool left beside it: regular
// files named "syslog-spool.tmp.{pid}" in the spool's directory, never a link or
// anything else, and never the file of a process that still runs (another collector
// may spool into the same directory).
void remove_stale_syslog_spool_temps(const std::filesystem::path& spool_path);

// Every valid item of a spool file's text, in file order; other lines are skipped.
SyslogPendingQueue parse_syslog_spool(std::string_view text);

// The pending queue a restart begins with: the spool file's items (lines that are not
// items, invalid UTF-8 among them, are skipped), or nothing when the file is missing
// or unreadable. The file is left as it is.
SyslogPendingQueue reload_syslog_spool(const std::filesystem::path& spool_path);

}  // namespace tarvexo::collectors::syslog
