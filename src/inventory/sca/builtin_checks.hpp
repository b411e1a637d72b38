#pragma once
// The built-in macOS benchmark: 25 checks, each reading one setting through a system
// tool (or the presence of a system bundle) and giving one row. Only reads.

#include <cstdint>
#include <string>
#include <vector>

#include "inventory/sca/sca_result.hpp"

namespace tarvexo::inventory::sca {

inline constexpr std::size_t kBuiltinCheckCount = 25;

// A probe that does not end in this time gives "warn" instead of its empty-output
// status: a hung tool must not read as a service switched off.
inline constexpr std::uint64_t kScaProbeTimeoutSecs = 30;

struct CheckCommandOutput {
  // Standard output only, invalid UTF-8 replaced, trimmed; empty when the program
  // could not be started.
  std::string text;
  bool timed_out = false;
};

// Runs a program (no shell) with exactly these arguments through the probe runner.
CheckCommandOutput run_check_command(const std::string& program,
                                     const std::vector<std::string>& args);

// The 25 rows in their fixed order, each with its framework list. Runs the probes one
// after another, each once.
std::vector<ScaCheckResult> run_builtin_macos_checks();

}  // namespace tarvexo::inventory::sca
