// The syslog receive path on one core: bytes off a connection or datagram, framed,
// cleaned, stamped, batched by 200 and written as the JSON body of a post. The
// figure to watch is items_per_second (lines per second per core).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "collectors/syslog/syslog_forwarding.hpp"
#include "collectors/syslog/syslog_line.hpp"

namespace {
using namespace tarvexo::collectors::syslog;

constexpr int kLinesPerRound = 10000;

// A typical RFC 5424 line of about 130 bytes.
std::string sample_line(int i) {
  return "<34>1 2024-05-01T12:34:56.789Z host-" + std::to_string(i % 97) +
         ".example.net sshd 4242 ID47 - Accepted publickey for admin from 192.0.2." +
         std::to_string(i % 250) + " port 52311 ssh2";
}

std::string newline_stream() {
  std::string out;
  for (int i = 0; i < kLinesPerRound; ++i) out += sample_line(i) + "\n";
  return out;
}

std::string octet_counted_stream() {
  std::string out;
  for (int i = 0; i < kLinesPerRound; ++i) {
    std::string line = sample_line(i);
    out += std::to_string(line.size()) + " " + line;
  }
  return out;
}

// What the collector does with each framed message: clean, stamp, buffer, and post a
// batch body whenever 200 are buffered.
struct Sink {
  SyslogItems buffer;
  SyslogPendingQueue pending;
  std::string source = "192.0.2.10";
  std::size_t body_bytes = 0;

  void message(std::string_view raw) {
    auto line = clean_syslog_bytes(raw);
    if (line) add(std::move(*line));
  }

  // A cleaned line: stamped, buffered, and a batch body built once the batch is full.
  void add(std::string line) {
    buffer.push_back({std::move(line), source, syslog_arrival_stamp(std::chrono::system_clock::now())});
    if (buffer.size() < kSyslogBatchSize) return;
    SyslogBatchSplit split = take_syslog_batch(buffer, pending);
    body_bytes += syslog_batch_body(split.batch, std::nullopt).size();
  }
};

void feed_in_reads(std::string_view stream, auto&& feed) {
  for (std::size_t i = 0; i < stream.size(); i += kTcpReadBufferBytes) {
    feed(stream.substr(i, kTcpReadBufferBytes));
  }
}

// One round: the stream arrives in 8192-byte reads and goes through the framer.
template <class Framer, class Feed>
void receive_stream(benchmark::State& state, const std::string& stream, Feed feed) {
  std::vector<std::string> messages;
  for (auto _ : state) {
    Sink sink;
    Framer framer;
    feed_in_reads(stream, [&](std::string_view bytes) {
      messages.clear();
      feed(framer, bytes, messages);
      for (const auto& m : messages) sink.message(m);
    });
    benchmark::DoNotOptimize(sink.body_bytes);
  }
  state.SetItemsProcessed(state.iterations() * kLinesPerRound);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}

void BM_TcpNewlineFramed(benchmark::State& state) {
  receive_stream<TcpLineFramer>(state, newline_stream(), feed_tcp_bytes);
}
BENCHMARK(BM_TcpNewlineFramed)->Unit(benchmark::kMillisecond);

void BM_TlsOctetCounted(benchmark::State& state) {
  receive_stream<TlsMessageFramer>(state, octet_counted_stream(), feed_tls_bytes);
}
BENCHMARK(BM_TlsOctetCounted)->Unit(benchmark::kMillisecond);

void BM_UdpDatagrams(benchmark::State& state) {
  std::vector<std::string> datagrams;
  for (int i = 0; i < kLinesPerRound; ++i) datagrams.push_back(sample_line(i));
  for (auto _ : state) {
    Sink sink;
    for (const auto& datagram : datagrams) {
      for (auto& line : split_syslog_datagram(datagram)) sink.add(std::move(line));
    }
    benchmark::DoNotOptimize(sink.body_bytes);
  }
  state.SetItemsProcessed(state.iterations() * kLinesPerRound);
}
BENCHMARK(BM_UdpDatagrams)->Unit(benchmark::kMillisecond);

}  // namespace
