#pragma once
// Lets file permissions bite in tests that run as root: for its lifetime, the
// calling thread loses the capabilities that let it read, write and search files
// regardless of their mode. Without those capabilities (an ordinary user) it
// changes nothing.

#include <cstdint>

namespace tarvexo::test {

class WithoutFileAccessOverride {
 public:
  WithoutFileAccessOverride();
  ~WithoutFileAccessOverride();
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;

 private:
  bool lowered_ = false;
  std::uint32_t saved_effective_ = 0;
};

}  // namespace tarvexo::test
