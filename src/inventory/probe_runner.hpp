#pragma once
// Runs the programs the status snapshot, the inventory and the compliance checks ask
// about the machine (`lsof`, `system_profiler`, `defaults` ...): one at a time, an
// argument vector, standard output kept byte for byte up to a cap, the exit status,
// and a time-out so that a hung program gives no answer instead of holding the
// report. Blocking.
//
// Tests install a `ScopedProbeTable`, which answers from a table by argument vector
// without starting anything.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvexo::inventory {

inline constexpr std::uint64_t kProbeTimeoutSecs = 30;
inline constexpr std::size_t kMaxProbeOutputBytes = 4 << 20;

enum class ProbeOutcome {
  // The program ran to its end by itself (whatever its status).
  exited,
  // It could not be started, or it ended by a signal.
  not_started,
  timed_out,
};

struct ProbeOutput {
  ProbeOutcome outcome = ProbeOutcome::not_started;
  int exit_code = 0;
  // Standard output as written. When it was cut at the cap it ends after its last
  // complete line, so no parser sees half a line.
  std::string stdout_bytes{};
  bool truncated = false;

  // Ran and exited with status 0: the only output parsers trust.
  bool succeeded() const { return outcome == ProbeOutcome::exited && exit_code == 0; }
  bool operator==(const ProbeOutput&) const = default;
};

// argv[0] is the program (a path, or a name looked up on PATH). An empty vector is
// not started.
ProbeOutput run_probe(const std::vector<std::string>& argv,
                      std::uint64_t limit_secs = kProbeTimeoutSecs,
                      std::size_t max_stdout_bytes = kMaxProbeOutputBytes);

// As `run_probe`, for a program that lives in a folder a user may own (Homebrew's):
// when the agent is root the program found on PATH runs as root only where no one
// else can have changed it, otherwise as its owner, and not at all when that owner
// is root (see credentials_for_root_run). A table answers by `argv` as for run_probe.
ProbeOutput run_probe_as_program_owner(const std::vector<std::string>& argv,
                                       std::uint64_t limit_secs = kProbeTimeoutSecs,
                                       std::size_t max_stdout_bytes = kMaxProbeOutputBytes);

// Cuts cut-off output back to its last complete line.
std::string drop_unfinished_line(std::string bytes);

// While it lives, `run_probe` answers from the table for the whole process: the
// entry of the argument vector, or `not_started` for one not in the table. Every
// call is recorded. The innermost table answers; install it before the code under
// test starts.
class ScopedProbeTable {
 public:
  using Table = std::map<std::vector<std::string>, ProbeOutput>;
  explicit ScopedProbeTable(Table table);
  ~ScopedProbeTable();
  ScopedProbeTable(const ScopedProbeTable&) = delete;
  ScopedProbeTable& operator=(const ScopedProbeTable&) = delete;

  std::vector<std::vector<std::string>> calls() const;

  // Used by run_probe.
  ProbeOutput answer(const std::vector<std::string>& argv);

 private:
  Table table_;
  std::vector<std::vector<std::string>> calls_;
  ScopedProbeTable* previous_;
};

}  // namespace tarvexo::inventory
