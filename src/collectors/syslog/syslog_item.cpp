#include "collectors/syslog/syslog_item.hpp"

#include <cstdio>

#include "collectors/address_text.hpp"

namespace tarvexo::collectors::syslog {

void SyslogItemRecycler::give(SyslogItems items) {
  if (items.empty()) return;
  SyslogItems dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  if (spare_.size() < kMaxRecycledSyslogBatches) {
    spare_.push_back(std::move(items));
  } else {
    dropped = std::move(items);
  }
}

SyslogItems SyslogItemRecycler::take() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  SyslogItems items = std::move(spare_.back());
  spare_.pop_back();
  return items;
}

void append_syslog_item(SyslogItems& items, SyslogItems& spare, SyslogItemRecycler* recycler, std::string_view line,
                        std::string_view source, std::string_view stamp) {
  if (spare.empty() && recycler != nullptr) spare = recycler->take();
  if (spare.empty()) {
    items.push_back({std::string(line), std::string(source), std::string(stamp)});
    return;
  }
  SyslogBatchItem& item = items.emplace_back(std::move(spare.back()));
  spare.pop_back();
  item.line.assign(line);
  item.source_ip.assign(source);
  item.received_at.assign(stamp);
}

std::string write_syslog_item_json(const SyslogBatchItem& item) {
  return json::write_compact(item);
}

std::string syslog_arrival_stamp(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) seconds = 0;
  char buffer[24];
  auto written = std::snprintf(buffer, sizeof buffer, "@%lld", static_cast<long long>(seconds));
  return std::string(buffer, static_cast<std::size_t>(written));
}

std::string source_address_text(const boost::asio::ip::address& address) {
  return address_text(address);
}

}  // namespace tarvexo::collectors::syslog
