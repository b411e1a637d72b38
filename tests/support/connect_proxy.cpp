#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace tarvexo::test {
namespace {

constexpr std::size_t kMaxHeadBytes = 16 * 1024;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request head up to its blank line; what came after it stays in `rest`.
bool read_head(int fd, std::string& head, std::string& rest) {
  char buffer[4096];
  while (head.size() < kMaxHeadBytes) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buffer, static_cast<std::size_t>(n));
    auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = head.substr(end + 4);
      head.resize(end + 4);
      return true;
    }
  }
  return false;
}

int connect_to(const std::string& authority) {
  auto colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = authority.substr(0, colon);
  std::string port = authority.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b) {
  char buffer[16384];
  while (true) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(i == 0 ? b : a, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

struct ConnectProxy::State {
  int listener = -1;
  std::uint16_t port = 0;
  std::thread accept_thread;
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::thread> connections;
  std::set<int> open_fds;
  bool stopping = false;

  void track(int fd) {
    std::lock_guard lock(mutex);
    open_fds.insert(fd);
  }
  void release(int fd) {
    std::lock_guard lock(mutex);
    open_fds.erase(fd);
    ::close(fd);
  }

  void serve(int client) {
    std::string head;
    std::string rest;
    if (read_head(client, head, rest)) {
      std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mutex);
        lines.push_back(line);
      }
      if (line.starts_with("CONNECT ")) {
        std::string authority = line.substr(8, line.find(' ', 8) - 8);
        int upstream = connect_to(authority);
        if (upstream < 0) {
          send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        } else {
          track(upstream);
          if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
              (rest.empty() || send_all(upstream, rest))) {
            relay(client, upstream);
          }
          release(upstream);
        }
      } else {
        std::string target = line.substr(line.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        std::string body = "proxied " + target;
        send_all(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
      }
    }
    release(client);
  }

  void accept_loop() {
    while (true) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex);
      if (stopping) {
        if (client >= 0) ::close(client);
        return;
      }
      if (client < 0) continue;
      open_fds.insert(client);
      connections.emplace_back([this, client] { serve(client); });
    }
  }
};

ConnectProxy::ConnectProxy() : state_(std::make_shared<State>()) {
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (state_->listener < 0 || ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(state_->listener, 16) != 0 ||
      ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("proxy: cannot listen");
  }
  state_->port = ntohs(address.sin_port);
  state_->accept_thread = std::thread([state = state_.get()] { state->accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    ::shutdown(state_->listener, SHUT_RDWR);
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  state_->accept_thread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->connections);
  }
  for (auto& t : threads) t.join();
  ::close(state_->listener);
}

std::uint16_t ConnectProxy::port() const { return state_->port; }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> ConnectProxy::request_lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

}  // namespace tarvexo::test
