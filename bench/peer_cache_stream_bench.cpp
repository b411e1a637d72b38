// The peer cache server streaming a 256 MiB package over loopback, to one client and
// to eight at once. The figure to watch is bytes_per_second (the sum over the
// clients); one connection should reach 1 GiB/s.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "delivery/peercache/peer_cache_server.hpp"
#include "foundation/runtime.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tarvexo;
using namespace tarvexo::delivery::peercache;
using boost::asio::ip::tcp;

constexpr std::uint64_t kPackageBytes = 256ull * 1024 * 1024;
constexpr std::string_view kToken = "bench-token-0123456789";
const std::string kHash(64, 'b');

struct Server {
  Server() {
    char pattern[] = "/tmp/tarvexo-peer-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    fs::create_directories(dir / "pkg-cache");
    std::ofstream file(dir / "pkg-cache" / kHash, std::ios::binary);
    const std::string block(1 << 20, 'p');
    for (std::uint64_t i = 0; i < kPackageBytes / block.size(); ++i) file.write(block.data(), block.size());
    file.close();
    // Without its workers the server never answers and every download would hang.
    if (auto started = runtime.start(); !started) {
      std::fprintf(stderr, "peer_cache_stream_bench: %s\n", started.error().message.c_str());
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      std::exit(1);
    }
    tcp::acceptor listener(runtime.executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    port = listener.local_endpoint().port();
    task = PeerCacheServerTask::start(runtime.executor(), std::move(listener),
                                      {.store_dir = dir / "pkg-cache", .token = std::string(kToken)});
  }
  ~Server() {
    task->stop();
    runtime.shutdown();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  fs::path dir;
  Runtime runtime;
  std::unique_ptr<PeerCacheServerTask> task;
  std::uint16_t port = 0;
};

Server& server() {
  static Server instance;
  return instance;
}

// Downloads the package once; the bytes received, head included.
std::uint64_t download(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint64_t received = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        "GET /pkg/" + kHash + " HTTP/1.1\r\nX-Tarvexo-Cache-Token: " + std::string(kToken) + "\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(1 << 20);
    while (true) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  return received;
}

void BM_StreamPackage(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  const std::uint16_t port = server().port;
  std::uint64_t total = 0;
  for (auto _ : state) {
    std::vector<std::uint64_t> received(clients);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < clients; ++i) threads.emplace_back([&, i] { received[i] = download(port); });
    for (auto& thread : threads) thread.join();
    for (const auto bytes : received) {
      if (bytes < kPackageBytes) state.SkipWithError("short download");
      total += bytes;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_StreamPackage)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
