#pragma once
// Small helpers shared by the YARA engine's tests.

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tarvexo::test {

inline std::span<const std::uint8_t> yara_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A macOS secondary thread gets 512 KiB of stack: deep input must be handled there.
inline constexpr std::size_t kSecondaryThreadStackBytes = 512 * 1024;

// Runs `work` to completion on a thread with that stack; false when no such thread
// could be started.
inline bool run_on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kSecondaryThreadStackBytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int started = pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attributes);
  if (started != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace tarvexo::test
