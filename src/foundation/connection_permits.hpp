#pragma once
// A counting semaphore for the connections a server serves at once: the accept loop
// takes a permit without waiting (and closes the connection when none is free), and
// the connection's task gives it back by dropping it.
//
//   auto permits = std::make_shared<ConnectionPermits>(256);
//   if (auto permit = try_take_connection_permit(permits)) serve(std::move(*permit));

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tarvexo {

struct ConnectionPermits {
  explicit ConnectionPermits(std::uint64_t count) : free(count) {}
  std::atomic<std::uint64_t> free;
};

// One taken permit, given back when it is destroyed.
class ConnectionPermit {
 public:
  explicit ConnectionPermit(std::shared_ptr<ConnectionPermits> permits) : permits_(std::move(permits)) {}
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) noexcept = default;
  ~ConnectionPermit() {
    if (permits_) permits_->free.fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<ConnectionPermits> permits_;
};

// Takes a permit without waiting; none when all are in use.
inline std::optional<ConnectionPermit> try_take_connection_permit(const std::shared_ptr<ConnectionPermits>& permits) {
  std::uint64_t free = permits->free.load(std::memory_order_acquire);
  while (free > 0) {
    if (permits->free.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
      return ConnectionPermit(permits);
    }
  }
  return std::nullopt;
}

}  // namespace tarvexo
