#include "siem/collector_command.hpp"

#include "host/command_runner.hpp"
#include "foundation/text.hpp"

namespace tarvexo::siem {

std::optional<std::string> run_collector_command(const std::string& program, const std::vector<std::string>& args,
                                                 std::uint64_t timeout_secs) {
  CaptureOptions options;
  options.max_stdout_bytes = kMaxCollectorOutputBytes;
  options.stop_reading_at_limit = true;
  options.poll_millis = kCollectorPollMillis;
  CapturedOutput output = run_command_capturing_output(Command{program, args}, timeout_secs, options);
  if (!output.started || output.timed_out) return std::nullopt;
  return decode_utf8_lossy(output.stdout_bytes);
}

}  // namespace tarvexo::siem
