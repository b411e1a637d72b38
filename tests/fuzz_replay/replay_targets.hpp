#pragma once
// The fuzz targets the replay driver holds, each entry by its target's name (the
// table is made by tests/CMakeLists.txt).

#include <cstddef>
#include <cstdint>

namespace tarvexo::test {

struct ReplayTarget {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

extern const ReplayTarget kReplayTargets[];
extern const std::size_t kReplayTargetCount;

}  // namespace tarvexo::test
