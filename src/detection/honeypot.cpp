#include "detection/honeypot.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "foundation/log.hpp"
#include "foundation/owned_thread.hpp"
#include "platform/thread_name.hpp"
#include "platform/descriptors.hpp"

namespace tarvexo::detection {
namespace {

struct HoneypotListener {
  OwnedThread thread;
};

// Lock order: a leaf; it is held only for map and queue updates, never across an
// accept, a sleep, a bind or a join.
struct HoneypotState {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint16_t>, HoneypotClock::time_point> last_hit_by_peer;
  std::deque<detection::SecurityEvent> hits;
  std::vector<std::uint16_t> requested_ports;
  // Last: the listeners record hits into the members above, so they are joined
  // before those go.
  std::map<std::uint16_t, HoneypotListener> listeners;
};

// The owner of the listener threads: `stop_honeypot_listeners` stops and joins them,
// and so does the state's end at process exit.
HoneypotState& honeypot_state() {
  static HoneypotState state;
  return state;
}

std::vector<std::uint16_t> select_trap_ports(std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> selected;
  for (std::uint16_t port : ports) {
    if (selected.size() == kMaxHoneypotPorts) break;
    if (port == 0 || std::ranges::find(selected, port) != selected.end()) continue;
    selected.push_back(port);
  }
  return selected;
}

Result<UniqueFd> open_trap_socket(std::uint16_t port) {
  UniqueFd socket = platform::open_socket(AF_INET, SOCK_STREAM, 0);
  if (!socket.is_open()) return fail(errno_text(errno));
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(errno_text(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), kHoneypotListenBacklog) != 0) {
    return fail(errno_text(errno));
  }
  return socket;
}

bool make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::optional<std::string> peer_ip_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = nullptr;
  if (peer.ss_family == AF_INET) {
    address = &reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
  } else if (peer.ss_family == AF_INET6) {
    address = &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
  } else {
    return std::nullopt;
  }
  if (::inet_ntop(peer.ss_family, address, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

detection::SecurityEvent hit_event(const std::string& peer_address, std::uint16_t port) {
  detection::SecurityEvent event;
  event.rule_code = "network_honeypot_hit";
  event.summary = detection::event_summary("Honeypot tuzak portuna (" + std::to_string(port) +
                                      "/tcp) bağlantı tespit edildi: " + peer_address);
  event.channel = "Deception Honeypot";
  event.source_ip = peer_address;
  event.severity = "high";
  event.mitre_id = "T1046";
  return event;
}

void prune_remembered_peers(HoneypotState& state, HoneypotClock::time_point now) {
  std::erase_if(state.last_hit_by_peer, [now](const auto& entry) {
    return entry.second <= now && now - entry.second >= kHoneypotPeerPruneAge;
  });
}

enum class AcceptOutcome { connection, nothing_pending, failed };

// Accepts one connection and closes it at once: the peer learns nothing.
AcceptOutcome accept_and_close(int listener, std::string& peer_address) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int connection = -1;
  do {
    connection = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  } while (connection < 0 && errno == EINTR);
  if (connection < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? AcceptOutcome::nothing_pending
                                                   : AcceptOutcome::failed;
  }
  ::close(connection);
  auto text = peer_ip_text(peer);
  if (!text) return AcceptOutcome::failed;
  peer_address = std::move(*text);
  return AcceptOutcome::connection;
}

// Waits up to `wait` for a connection, so an idle listener wakes at that pace and
// sees its stop request.
void wait_for_connection(int listener, std::chrono::milliseconds wait) {
  pollfd entry{listener, POLLIN, 0};
  (void)::poll(&entry, 1, static_cast<int>(wait.count()));
}

}  // namespace

void run_honeypot_listener(UniqueFd socket, std::uint16_t port, StopToken stop) {
  log_info(kHoneypotLogTarget, "Honeypot TCP tuzak portu dinleniyor: " + std::to_string(port));
  std::string peer_address;
  while (!stop.stop_requested()) {
    switch (accept_and_close(socket.get(), peer_address)) {
      case AcceptOutcome::connection:
        record_honeypot_hit(peer_address, port, HoneypotClock::now());
        break;
      case AcceptOutcome::nothing_pending:
        wait_for_connection(socket.get(), kHoneypotIdleWait);
        break;
      case AcceptOutcome::failed:
        std::this_thread::sleep_for(kHoneypotErrorWait);
        break;
    }
  }
}

void record_honeypot_hit(const std::string& peer_address, std::uint16_t port,
                         HoneypotClock::time_point now) {
  auto& state = honeypot_state();
  std::lock_guard lock(state.mutex);
  auto key = std::pair{peer_address, port};
  if (auto it = state.last_hit_by_peer.find(key); it != state.last_hit_by_peer.end()) {
    if (now < it->second || now - it->second < kHoneypotHitThrottle) return;
  }
  if (state.last_hit_by_peer.size() > kMaxRememberedHoneypotPeers) prune_remembered_peers(state, now);
  state.last_hit_by_peer[std::move(key)] = now;
  if (state.hits.size() >= kMaxQueuedHoneypotHits) state.hits.pop_front();
  state.hits.push_back(hit_event(peer_address, port));
}

void start_honeypot_listeners(std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> requested = select_trap_ports(ports);
  auto& state = honeypot_state();
  std::vector<OwnedThread> stopped;
  std::vector<std::uint16_t> to_start;
  {
    std::lock_guard lock(state.mutex);
    for (auto it = state.listeners.begin(); it != state.listeners.end();) {
      if (std::ranges::find(requested, it->first) != requested.end()) {
        ++it;
        continue;
      }
      it->second.thread.request_stop();
      stopped.push_back(std::move(it->second.thread));
      it = state.listeners.erase(it);
    }
    for (std::uint16_t port : requested) {
      if (!state.listeners.contains(port)) to_start.push_back(port);
    }
    state.requested_ports = std::move(requested);
  }
  // Joined outside the lock: a stopping listener may still be recording a hit.
  stopped.clear();

  for (std::uint16_t port : to_start) {
    auto socket = open_trap_socket(port);
    if (!socket) {
      log_warn(kHoneypotLogTarget, "Honeypot TCP port " + std::to_string(port) +
                                       " bind edilemedi: " + socket.error().message);
      continue;
    }
    if (!make_non_blocking(socket->get())) continue;
    OwnedThread thread;
    try {
      thread = OwnedThread([socket = std::move(*socket), port](StopToken stop) mutable {
        platform::set_current_thread_name("honeypot-" + std::to_string(port));
        run_honeypot_listener(std::move(socket), port, std::move(stop));
      });
    } catch (const std::system_error&) {
      continue;
    }
    OwnedThread replaced;
    {
      std::lock_guard lock(state.mutex);
      replaced = std::exchange(state.listeners[port].thread, std::move(thread));
    }
    // A listener started meanwhile for the same port is stopped and joined outside
    // the lock: it may still be recording a hit.
    if (replaced.joinable()) {
      replaced.request_stop();
      replaced.join();
    }
  }
}

void stop_honeypot_listeners() {
  auto& state = honeypot_state();
  std::map<std::uint16_t, HoneypotListener> stopped;
  {
    std::lock_guard lock(state.mutex);
    stopped.swap(state.listeners);
  }
  // Joined outside the lock: a stopping listener may still be recording a hit.
  for (auto& [port, listener] : stopped) listener.thread.request_stop();
  stopped.clear();
}

std::vector<std::uint16_t> requested_honeypot_ports() {
  auto& state = honeypot_state();
  std::lock_guard lock(state.mutex);
  return state.requested_ports;
}

std::vector<std::uint16_t> listening_honeypot_ports() {
  auto& state = honeypot_state();
  std::lock_guard lock(state.mutex);
  std::vector<std::uint16_t> ports;
  for (const auto& [port, listener] : state.listeners) ports.push_back(port);
  return ports;
}

std::vector<detection::SecurityEvent> drain_honeypot_hits() {
  auto& state = honeypot_state();
  std::lock_guard lock(state.mutex);
  const std::size_t taken = std::min(state.hits.size(), kMaxDrainedHoneypotHits);
  const auto end = state.hits.begin() + static_cast<std::ptrdiff_t>(taken);
  std::vector<detection::SecurityEvent> events(std::make_move_iterator(state.hits.begin()),
                                          std::make_move_iterator(end));
  state.hits.erase(state.hits.begin(), end);
  return events;
}

}  // namespace tarvexo::detection
