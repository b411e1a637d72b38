#pragma once
// The figures the status snapshot and the performance sampler both derive from the
// platform's counters, so that a process shows the same share in both.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace tarvexo::inventory {

inline constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Clamped to 0..100 and rounded half away from zero.
inline std::uint8_t whole_percent(double value) {
  if (!(value > 0)) return 0;
  return static_cast<std::uint8_t>(std::round(std::min(value, 100.0)));
}

// part / whole in whole percent, capped at 100; none when the whole is 0.
inline std::optional<std::uint8_t> share_percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return std::nullopt;
  return whole_percent(static_cast<double>(part) / static_cast<double>(whole) * 100.0);
}

// One decimal place, half away from zero.
inline double round_one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

// A process's usage of one processor as a share of the whole machine, 0..100.
inline double machine_cpu_share(double pct_of_one_processor, std::size_t processors) {
  const double share = pct_of_one_processor / static_cast<double>(std::max<std::size_t>(processors, 1));
  return round_one_decimal(std::clamp(std::isnan(share) ? 0.0 : share, 0.0, 100.0));
}

inline std::uint32_t saturate_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kMaxU32));
}

inline std::uint32_t mebibytes(std::uint64_t bytes) { return saturate_u32(bytes >> 20); }

// (read + written, saturating) × 1000 (saturating) / elapsed ms, in KiB per second.
inline std::uint32_t disk_rate_kib_s(std::uint64_t read_bytes, std::uint64_t written_bytes,
                                     std::uint64_t elapsed_ms) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bytes = read_bytes > kMax - written_bytes ? kMax : read_bytes + written_bytes;
  const std::uint64_t scaled = bytes > kMax / 1000 ? kMax : bytes * 1000;
  return saturate_u32((scaled / std::max<std::uint64_t>(elapsed_ms, 1)) >> 10);
}

// Whole milliseconds from `from` to `to`, at least 1 (also when the clock stood still).
inline std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point from,
                                    std::chrono::steady_clock::time_point to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
}

}  // namespace tarvexo::inventory
