#include "inventory/probe_runner.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "host/command_runner.hpp"
#include "host/program_owner.hpp"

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

// The installed table's answer, when a test installed one.
std::optional<ProbeOutput> table_answer(const std::vector<std::string>& argv) {
  std::lock_guard lock(table_mutex());
  if (ScopedProbeTable* table = installed_table()) return table->answer(argv);
  return std::nullopt;
}

ProbeOutput run_command_as_probe(const Command& command, std::uint64_t limit_secs,
                                 std::size_t max_stdout_bytes) {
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

Command command_of(const std::vector<std::string>& argv) {
  return Command{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};
}

}  // namespace

std::string drop_unfinished_line(std::string bytes) {
  const auto last_newline = bytes.rfind('\n');
  bytes.resize(last_newline == std::string::npos ? 0 : last_newline + 1);
  return bytes;
}

ProbeOutput run_probe(const std::vector<std::string>& argv, std::uint64_t limit_secs,
                      std::size_t max_stdout_bytes) {
  if (auto answer = table_answer(argv)) return *answer;
  if (argv.empty()) return {};
  return run_command_as_probe(command_of(argv), limit_secs, max_stdout_bytes);
}

ProbeOutput run_probe_as_program_owner(const std::vector<std::string>& argv,
                                       std::uint64_t limit_secs, std::size_t max_stdout_bytes) {
  if (auto answer = table_answer(argv)) return *answer;
  if (argv.empty()) return {};
  Command command = command_of(argv);
  if (::geteuid() == 0) {
    const char* search_path = std::getenv("PATH");
    auto program = platform::find_program(command.program, search_path ? search_path : "");
    if (!program) return {};
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(*program, error);
    if (error) return {};
    command.credentials = credentials_for_root_run(resolved);
    if (!command.credentials) return {};
    // Run the file that was judged, not whatever the name finds next, under the name
    // it was found by: a launcher behind a link finds its home from that name.
    command.program = resolved.string();
    command.argv0 = program->string();
    if (command.credentials->uid == 0) command.credentials.reset();
  }
  return run_command_as_probe(command, limit_secs, max_stdout_bytes);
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
