#include "support/netflow_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "foundation/runtime.hpp"
#include "support/wait.hpp"

namespace tarvexo::test {

namespace netflow = collectors::netflow;

RunningNetflowCollector::RunningNetflowCollector(netflow::NetflowCollectorConfig config,
                                                 std::optional<netflow::CollectorTiming> timing,
                                                 const LogCapture& log) {
  std::promise<int> promise;
  status_ = promise.get_future();
  thread_ = std::thread([config = std::move(config), timing, promise = std::move(promise)]() mutable {
    if (!timing) {
      promise.set_value(netflow::run_netflow_collector(config));
      return;
    }
    Runtime runtime(kMaxBlockingThreads, WorkerLayout::split);
    auto task = netflow::netflow_collector(std::move(config), runtime.second_executor(), *timing);
    auto status = runtime.run_until_complete(std::move(task));
    promise.set_value(status ? *status : -1);
  });
  using namespace std::chrono_literals;
  for (auto waited = 0ms; waited < 10s; waited += 10ms) {
    if (log.wait_for("collector dinliyor", 10ms)) {
      listening_ = true;
      return;
    }
    if (status_.wait_for(0ms) == std::future_status::ready) return;
  }
}

RunningNetflowCollector::~RunningNetflowCollector() {
  if (thread_.joinable()) {
    if (!exit_status_ && status_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      ::kill(::getpid(), SIGINT);
    }
    thread_.join();
  }
}

int RunningNetflowCollector::stop(int signal_number) {
  ::kill(::getpid(), signal_number);
  auto status = wait_for_exit(std::chrono::seconds(30));
  return status.value_or(-2);
}

std::optional<int> RunningNetflowCollector::wait_for_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (status_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  exit_status_ = status_.get();
  thread_.join();
  return exit_status_;
}

void send_datagram(const std::string& from, const std::string& to, std::uint16_t port,
                   const std::vector<std::uint8_t>& bytes) {
  bool v6 = to.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t length = 0;
  if (v6) {
    auto* l = reinterpret_cast<sockaddr_in6*>(&local);
    auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
    l->sin6_family = r->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, from.c_str(), &l->sin6_addr);
    ::inet_pton(AF_INET6, to.c_str(), &r->sin6_addr);
    r->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    auto* r = reinterpret_cast<sockaddr_in*>(&remote);
    l->sin_family = r->sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &l->sin_addr);
    ::inet_pton(AF_INET, to.c_str(), &r->sin_addr);
    r->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  }
  bool sent = ::bind(fd, reinterpret_cast<sockaddr*>(&local), length) == 0 &&
              ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&remote), length) ==
                  static_cast<ssize_t>(bytes.size());
  ::close(fd);
  if (!sent) throw std::runtime_error("sending the datagram failed");
}

namespace {

// The queued bytes of the sockets bound to the port, or nothing when none is listed.
std::optional<unsigned long> queued_bytes(const char* table, std::uint16_t port) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  std::optional<unsigned long> total;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    auto colon = local.rfind(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    auto split = queues.find(':');
    total = total.value_or(0) + std::stoul(queues.substr(split + 1), nullptr, 16);
  }
  return total;
}

}  // namespace

bool wait_for_requests(const TestHttpServer& server, std::size_t count, std::chrono::milliseconds timeout) {
  return eventually([&] { return server.requests().size() >= count; }, timeout, std::chrono::milliseconds(5));
}

bool wait_until_udp_queue_empty(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto drained = [port] {
    auto v4 = queued_bytes("/proc/net/udp", port);
    auto v6 = queued_bytes("/proc/net/udp6", port);
    return (v4 || v6) && v4.value_or(0) == 0 && v6.value_or(0) == 0;
  };
  return eventually(drained, timeout, std::chrono::milliseconds(5));
}

}  // namespace tarvexo::test
