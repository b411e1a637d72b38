#include "support/wait.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarvexo::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

bool accepts_tcp(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

bool tcp_connections_all_taken(unsigned short port) {
  constexpr unsigned kEstablished = 0x01;
  constexpr unsigned kCloseWait = 0x08;
  constexpr unsigned kListen = 0x0A;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    const unsigned st = std::stoul(state, nullptr, 16);
    // For a listener the second queue figure is its count of connections not yet accepted.
    if (st == kListen && std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16) != 0) return false;
    if (st == kEstablished || st == kCloseWait) return false;
  }
  return true;
}

}  // namespace tarvexo::test
