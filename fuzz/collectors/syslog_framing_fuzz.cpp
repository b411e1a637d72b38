// Syslog over TCP and TLS: the bytes come from any peer the listener admits. The
// newline framer and the octet-counting framer must hold for any bytes cut into any
// reads, keep their caps, and frame the same messages however the stream is cut.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/syslog/syslog_line.hpp"
#include "foundation/text.hpp"

namespace {

using namespace tarvexo::collectors::syslog;

// The first byte chooses the read sizes (1..64 bytes, varying), the rest is the stream.
std::vector<std::string_view> cut_into_reads(std::uint8_t seed, std::string_view stream) {
  std::vector<std::string_view> reads;
  std::size_t step = (seed % 64) + 1;
  while (!stream.empty()) {
    const std::size_t n = std::min(step, stream.size());
    reads.push_back(stream.substr(0, n));
    stream.remove_prefix(n);
    step = ((step * 7 + seed) % 64) + 1;
  }
  return reads;
}

void check_cleaned(std::string_view raw) {
  if (auto line = clean_syslog_bytes(raw)) {
    if (line->empty() || line->size() > kMaxCleanedLineBytes || !tarvexo::is_valid_utf8(*line)) std::abort();
  }
}

std::vector<std::string> tcp_messages(const std::vector<std::string_view>& reads) {
  TcpLineFramer framer;
  std::vector<std::string> out;
  for (auto bytes : reads) feed_tcp_bytes(framer, bytes, out);
  if (auto last = finish_tcp_stream(framer)) out.push_back(std::move(*last));
  return out;
}

std::vector<std::string> tls_messages(const std::vector<std::string_view>& reads) {
  TlsMessageFramer framer;
  std::vector<std::string> out;
  for (auto bytes : reads) feed_tls_bytes(framer, bytes, out);
  if (auto last = finish_tls_stream(framer)) out.push_back(std::move(*last));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto reads = cut_into_reads(data[0], stream);
  const std::vector<std::string_view> whole = {stream};

  const auto tcp = tcp_messages(reads);
  if (tcp != tcp_messages(whole)) std::abort();
  for (const auto& line : tcp) {
    if (line.size() > kMaxStreamLineBytes) std::abort();
    check_cleaned(line);
  }

  const auto tls = tls_messages(reads);
  if (tls != tls_messages(whole)) std::abort();
  for (const auto& message : tls) {
    if (message.size() > std::max(kMaxStreamLineBytes, kMaxKeptOctetCountedBytes)) std::abort();
    check_cleaned(message);
  }

  // A read that waits too long, after every read: the framer either goes on or ends.
  TlsMessageFramer framer;
  std::vector<std::string> out;
  for (auto bytes : reads) {
    feed_tls_bytes(framer, bytes, out);
    (void)tls_read_wait(framer);
    if (data[0] & 0x80) {
      if (!tls_read_timed_out(framer)) break;
    }
  }
  for (const auto& message : out) check_cleaned(message);

  for (const auto& line : split_syslog_datagram(stream)) {
    if (line.empty() || line.size() > kMaxCleanedLineBytes || !tarvexo::is_valid_utf8(line)) std::abort();
  }
  return 0;
}
