#include "support/fake_commands.hpp"

#include <cstdlib>

namespace tarvexo::test {
namespace fs = std::filesystem;

FakeCommandDir::FakeCommandDir() {
  const char* path = std::getenv("PATH");
  std::string search = dir_.path().string();
  if (path != nullptr && *path != '\0') search += ":" + std::string(path);
  env_.set("PATH", search);
}

fs::path FakeCommandDir::add(std::string_view name, std::string_view script) {
  fs::path file = dir_.path() / name;
  write_text_file(file, "#!/bin/sh\n" + std::string(script) + "\n");
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return file;
}

fs::path FakeCommandDir::add_recorder(std::string_view name, int exit_code, std::string_view output,
                                      std::string_view error_output) {
  const std::string base = (dir_.path() / name).string();
  write_text_file(base + ".out", output);
  write_text_file(base + ".err", error_output);
  return add(name, "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" + base + ".calls'\n" +
                       "echo >> '" + base + ".calls'\n" + "cat '" + base + ".out'\n" + "cat '" + base +
                       ".err' >&2\n" + "exit " + std::to_string(exit_code));
}

std::vector<std::string> FakeCommandDir::recorded_calls(std::string_view name) const {
  const fs::path log = dir_.path() / (std::string(name) + ".calls");
  std::vector<std::string> calls;
  if (!fs::exists(log)) return calls;
  std::string text = read_text_file(log);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    calls.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return calls;
}

FakeCommandRunner::FakeCommandRunner(Responder respond)
    : respond_(std::move(respond)),
      installed_([this](const Command& command, std::uint64_t limit_secs,
                        std::string_view timeout_message) {
        {
          std::lock_guard lock(mutex_);
          calls_.push_back({command, limit_secs, std::string(timeout_message)});
        }
        return respond_(command);
      }) {}

std::vector<RecordedCommand> FakeCommandRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void write_recording_program(const std::filesystem::path& program, const std::filesystem::path& record) {
  const std::string target = record.string();
  write_text_file(program, "#!/bin/sh\necho \"$@\" > \"" + target + ".tmp\"\nmv \"" + target + ".tmp\" \"" +
                               target + "\"\n");
  std::filesystem::permissions(program, std::filesystem::perms(0755));
}

void write_waiting_program(const std::filesystem::path& program, const std::filesystem::path& record,
                           const std::filesystem::path& release) {
  write_text_file(program, "#!/bin/sh\nunset LD_PRELOAD\necho \"$@\" >> \"" + record.string() + "\"\ni=0\nwhile [ ! -e \"" +
                               release.string() + "\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\necho ended >> \"" +
                               record.string() + ".ended\"\n");
  std::filesystem::permissions(program, std::filesystem::perms(0755));
}

}  // namespace tarvexo::test
