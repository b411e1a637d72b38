// Terminal output as the technician sees it: a shell on a pseudo-terminal prints a
// large file, the agent's relay session carries it over a loopback WebSocket to a
// relay that reads as fast as it can. The figure to watch is bytes_per_second (the
// target is 20 MB/s or more).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/runtime.hpp"
#include "remote/pty_relay.hpp"
#include "support/ws_relay.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarvexo;

constexpr std::size_t kFileBytes = 64 * 1024 * 1024;

std::filesystem::path large_file() {
  auto path = std::filesystem::temp_directory_path() / "tarvexo-pty-relay-bench.txt";
  if (std::filesystem::exists(path) && std::filesystem::file_size(path) == kFileBytes) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string line = std::string(79, 'x') + "\n";
  for (std::size_t written = 0; written < kFileBytes; written += line.size()) out << line;
  return path;
}

void BM_ShellOutputThroughTheRelay(benchmark::State& state) {
  const auto file = large_file();
  std::uint64_t relayed = 0;
  for (auto _ : state) {
    std::size_t received = 0;
    test::TestWsRelay relay([&](test::TestWsPeer& peer) {
      peer.read();
      peer.send_text(R"({"type":"paired"})");
      // Raw mode: the terminal passes the bytes as they are.
      peer.send_binary("stty raw -echo; exec cat " + file.string() + "\n");
      for (;;) {
        auto frame = peer.read(10s);
        if (frame.kind != test::TestWsFrame::Kind::binary) break;
        received += frame.data.size();
      }
    });
    Runtime runtime;
    remote::PtySessionRequest request{relay.url(), "bench", "sh", 100, 30};
    auto stats = runtime.run_until_complete(remote::run_pty_relay_session(request), 120s);
    relay.wait_for_scripts();
    if (!stats) {
      state.SkipWithError(stats.error().message.c_str());
      return;
    }
    relayed += stats->bytes_tx;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(relayed));
}
BENCHMARK(BM_ShellOutputThroughTheRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
