#pragma once
// A scripted SNMP device on a loopback UDP port for the client's tests: for each
// request it receives it sends the datagrams the script makes of it, each from the
// address the script names (another loopback address plays a foreign host). Meant
// for a private network namespace.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/encoding.hpp"

namespace tarvexo::netprobe::test {

struct DeviceDatagram {
  std::string from = "127.0.0.1";
  Bytes bytes;
};

using DeviceScript = std::function<std::vector<DeviceDatagram>(const Bytes& request)>;

inline int bound_udp_socket(const std::string& address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ScriptedDevice {
 public:
  ScriptedDevice(std::uint16_t port, int requests, DeviceScript script)
      : fd_(bound_udp_socket("127.0.0.1", port)), thread_([this, requests, script = std::move(script)] {
          serve(requests, script);
        }) {}
  ~ScriptedDevice() {
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool listening() const { return fd_ >= 0; }
  std::vector<Bytes> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int requests, const DeviceScript& script) {
    if (fd_ < 0) return;
    timeval wait{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    for (int served = 0; served < requests; ++served) {
      std::vector<std::uint8_t> buffer(65536);
      sockaddr_in client{};
      socklen_t size = sizeof client;
      ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&client), &size);
      if (got < 0) return;
      buffer.resize(static_cast<std::size_t>(got));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(buffer);
      }
      for (const auto& datagram : script(buffer)) {
        int sender = datagram.from == "127.0.0.1" ? fd_ : bound_udp_socket(datagram.from, 0);
        ::sendto(sender, datagram.bytes.data(), datagram.bytes.size(), 0, reinterpret_cast<sockaddr*>(&client),
                 sizeof client);
        if (sender != fd_ && sender >= 0) ::close(sender);
      }
    }
  }

  int fd_;
  mutable std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

}  // namespace tarvexo::netprobe::test
