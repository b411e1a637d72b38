#pragma once
// Running one system program for the collection pass: only what it printed on its
// standard output matters, within a short time-out. No standard error, no cleaning,
// no exit status.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvexo::siem {

// Bytes of standard output read at most; the pipe is closed there.
inline constexpr std::size_t kMaxCollectorOutputBytes = 1024 * 1024;
inline constexpr int kCollectorPollMillis = 25;

// The program's standard output decoded as UTF-8 (invalid sequences replaced by
// U+FFFD), at most its first kMaxCollectorOutputBytes bytes, whatever its exit status.
// Nothing when it could not be started or did not finish within `timeout_secs`; the
// program leads its own process group, and the whole group is killed at the time-out.
std::optional<std::string> run_collector_command(const std::string& program, const std::vector<std::string>& args,
                                                 std::uint64_t timeout_secs);

}  // namespace tarvexo::siem
