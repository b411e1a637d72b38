// The peer cache server streaming a 256 MiB package over loopback, to one client and
// to eight at once, beside nginx serving the same file to the same client (sendfile
// on, one worker) when nginx is installed (scripts/bench-setup). The benchmark starts
// nginx itself with a configuration of its own in a temporary directory and stops it
// at the end. The figure to watch is MiB/s (the sum over the clients); one
// connection should reach at least 0.8 of nginx's. On a shared machine, compare
// medians of repetitions run in turn:
//
//   build/release/bench/tarvexo_peer_cache_stream_bench --benchmark_repetitions=8
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "delivery/peercache/peer_cache_server.hpp"
#include "foundation/runtime.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace tarvexo;
using namespace tarvexo::delivery::peercache;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPackageBytes = 256ull * 1024 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::string_view kToken = "bench-token-0123456789";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr auto kNginxStartLimit = std::chrono::seconds(10);
const std::string kHash(64, 'b');

struct Server {
  Server() {
    char pattern[] = "/tmp/tarvexo-peer-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    // nginx's worker runs as an unprivileged user and must reach the file.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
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

bool port_answers(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::uint16_t free_loopback_port() {
  boost::asio::io_context context;
  tcp::acceptor probe(context, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// nginx in the foreground, one worker, serving the store under /pkg/ with sendfile;
// every file it writes stays in the benchmark's directory.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : dir_(dir / "nginx"), port_(free_loopback_port()) {
    fs::create_directories(dir_);
    const std::string root = dir_.string();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
         << "pid " << root << "/nginx.pid;\nerror_log " << root << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  keepalive_timeout 0;\n"
         << "  default_type application/octet-stream;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << kind << "_temp_path " << root << "/" << kind << ";\n";
    }
    conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
         << "    location /pkg/ { alias " << (dir / "pkg-cache").string() << "/; }\n  }\n}\n";
    conf.close();

    const std::string output = (dir_ / "output.log").string();
    const std::string error_log = root + "/error.log";
    const std::string conf_path = (dir_ / "nginx.conf").string();
    const std::string prefix = root + "/";
    std::vector<char*> argv{const_cast<char*>(kNginx), const_cast<char*>("-p"), const_cast<char*>(prefix.c_str()),
                            const_cast<char*>("-e"), const_cast<char*>(error_log.c_str()),
                            const_cast<char*>("-c"), const_cast<char*>(conf_path.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (::posix_spawn(&pid_, kNginx, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto limit = Clock::now() + kNginxStartLimit;
    while (pid_ > 0 && !port_answers(port_) && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool running() const { return pid_ > 0 && port_answers(port_); }
  std::uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// Started after the server, so stopped before the server removes the directory.
Nginx* nginx() {
  static std::unique_ptr<Nginx> instance =
      ::access(kNginx, X_OK) == 0 ? std::make_unique<Nginx>(server().dir) : nullptr;
  return instance && instance->running() ? instance.get() : nullptr;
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
    // A Host line as every HTTP/1.1 client sends (nginx refuses a request without).
    const std::string request = "GET /pkg/" + kHash + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tarvexo-Cache-Token: " +
                                std::string(kToken) + "\r\n\r\n";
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

// `clients` downloads at once from the port, as often as the library asks.
void stream_from(benchmark::State& state, std::uint16_t port) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  std::uint64_t total = 0;
  Clock::duration elapsed{};
  for (auto _ : state) {
    std::vector<std::uint64_t> received(clients);
    std::vector<std::thread> threads;
    const auto began = Clock::now();
    for (std::size_t i = 0; i < clients; ++i) threads.emplace_back([&, i] { received[i] = download(port); });
    for (auto& thread : threads) thread.join();
    elapsed += Clock::now() - began;
    for (const auto bytes : received) {
      if (bytes < kPackageBytes) state.SkipWithError("short download");
      total += bytes;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds > 0) state.counters["MiB/s"] = static_cast<double>(total) / kMiB / seconds;
}

void BM_StreamPackage(benchmark::State& state) { stream_from(state, server().port); }

void BM_StreamPackageNginx(benchmark::State& state) {
  Nginx* peer = nginx();
  if (peer == nullptr) {
    state.SkipWithError("nginx is not installed or did not start (scripts/bench-setup)");
    return;
  }
  stream_from(state, peer->port());
}

// Each case beside nginx's on the same number of clients.
BENCHMARK(BM_StreamPackage)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamPackageNginx)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamPackage)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamPackageNginx)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
