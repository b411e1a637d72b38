#include "collectors/syslog/syslog_item.hpp"

#include <array>
#include <cstdio>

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

namespace {

std::string dotted_quad(const unsigned char* bytes) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return buffer;
}

std::string ipv6_text(const std::array<unsigned char, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];

  bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) return "::ffff:" + dotted_quad(bytes.data() + 12);

  // The longest run of two or more zero groups, the first one on a tie, becomes "::".
  int best_start = -1;
  int best_length = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
  }
  if (best_length < 2) best_start = -1;

  std::string out;
  char buffer[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buffer, sizeof buffer, "%x", groups[i]);
    out += buffer;
  }
  return out;
}

}  // namespace

std::string source_address_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    return dotted_quad(address.to_v4().to_bytes().data());
  }
  return ipv6_text(address.to_v6().to_bytes());
}

}  // namespace tarvexo::collectors::syslog
