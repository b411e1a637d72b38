#include "inventory/probe_runner.hpp"

#include <mutex>

#include "foundation/command_runner.hpp"

namespace tarvexo::inventory {
namespace {

std::mutex& table_mutex() {
  static std::mutex mutex;
  return mutex;
}

ScopedProbeTable*& installed_table() {
  static ScopedProbeTable* table = nullptr;
  return table;
}

}  // namespace

std::string drop_unfinished_line(std::string bytes) {
  const auto last_newline = bytes.rfind('\n');
  bytes.resize(last_newline == std::string::npos ? 0 : last_newline + 1);
  return bytes;
}

ProbeOutput run_probe(const std::vector<std::string>& argv, std::uint64_t limit_secs,
                      std::size_t max_stdout_bytes) {
  {
    std::lock_guard lock(table_mutex());
    if (ScopedProbeTable* table = installed_table()) return table->answer(argv);
  }
  if (argv.empty()) return {};
  Command command{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
  CapturedOutput captured = run_command_capturing_output(command, limit_secs, max_stdout_bytes);
  ProbeOutput output;
  if (captured.timed_out) {
    output.outcome = ProbeOutcome::timed_out;
    return output;
  }
  if (!captured.exited_normally) return output;
  output.outcome = ProbeOutcome::exited;
  output.exit_code = captured.exit_code;
  output.truncated = captured.stdout_truncated;
  output.stdout_bytes = output.truncated ? drop_unfinished_line(std::move(captured.stdout_bytes))
                                         : std::move(captured.stdout_bytes);
  return output;
}

ScopedProbeTable::ScopedProbeTable(Table table) : table_(std::move(table)) {
  std::lock_guard lock(table_mutex());
  previous_ = installed_table();
  installed_table() = this;
}

ScopedProbeTable::~ScopedProbeTable() {
  std::lock_guard lock(table_mutex());
  installed_table() = previous_;
}

std::vector<std::vector<std::string>> ScopedProbeTable::calls() const {
  std::lock_guard lock(table_mutex());
  return calls_;
}

// Called with the table mutex held.
ProbeOutput ScopedProbeTable::answer(const std::vector<std::string>& argv) {
  calls_.push_back(argv);
  const auto found = table_.find(argv);
  return found == table_.end() ? ProbeOutput{} : found->second;
}

}  // namespace tarvexo::inventory
