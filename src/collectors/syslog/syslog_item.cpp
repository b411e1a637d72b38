#include "collectors/syslog/syslog_item.hpp"

#include <cstdio>

#include "collectors/address_text.hpp"

namespace tarvexo::collectors::syslog {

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
