#pragma once
// One received syslog line as it travels from the listeners to the ingest: the line,
// who sent it and when it was stamped.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "foundation/bounded_channel.hpp"
#include "foundation/json.hpp"

namespace tarvexo::collectors::syslog {

struct SyslogBatchItem {
  std::string line;        // cleaned: trimmed, 1 to 4000 bytes of UTF-8
  std::string source_ip;   // the sender's address without the port
  std::string received_at; // "@" followed by Unix seconds

  bool operator==(const SyslogBatchItem&) const = default;

  static constexpr auto json_fields() {
    return std::tuple{json::required("line", &SyslogBatchItem::line),
                      json::required("source_ip", &SyslogBatchItem::source_ip),
                      json::required("received_at", &SyslogBatchItem::received_at)};
  }
};

using SyslogItems = std::vector<SyslogBatchItem>;

// Lines travel from the listeners (many senders) to the collector (one receiver) over
// a channel of 4000 items; a full channel drops the line.
inline constexpr std::size_t kSyslogChannelCapacity = 4000;
using SyslogLineChannel = BoundedChannel<SyslogBatchItem>;

// Delivered items go back to the listeners, whose next lines are written into the room
// of their texts: at line rate an allocation and a free a line, made on different
// threads, cost more than the line's own work. At most this many batches wait: as
// many lines as the channel holds and the batches of a post beside, since the lines
// in the channel swing between none and all of them from one gathering pause to the
// next, and a smaller store dropped items at one swing only to allocate them at the
// next.
inline constexpr std::size_t kMaxRecycledSyslogBatches = 24;

class SyslogItemRecycler {
 public:
  // Keeps the items for reuse while fewer than the cap wait; drops them otherwise.
  void give(SyslogItems items);
  // Items to reuse, or none.
  SyslogItems take();

 private:
  std::mutex mutex_;
  std::vector<SyslogItems> spare_;
};

// Appends an item for `line` to `items`, in the room of one of `spare` when there is
// one (refilled from `recycler` when empty; either may be null or empty).
void append_syslog_item(SyslogItems& items, SyslogItems& spare, SyslogItemRecycler* recycler, std::string_view line,
                        std::string_view source, std::string_view stamp);

// The compact JSON form shared by batch bodies and the spool file.
std::string write_syslog_item_json(const SyslogBatchItem& item);

// "@" followed by the whole seconds since the Unix epoch; "@0" before the epoch.
std::string syslog_arrival_stamp(std::chrono::system_clock::time_point now);

// The sender's address in its standard text form: dotted decimal for IPv4, the
// RFC 5952 compressed form for IPv6, with an IPv4-mapped address written as
// "::ffff:" followed by the dotted IPv4 address.
std::string source_address_text(const boost::asio::ip::address& address);

}  // namespace tarvexo::collectors::syslog
