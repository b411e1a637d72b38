#include "host/action_result.hpp"

#include "foundation/text.hpp"

namespace tarvexo {

CollectedRun run_awaited_command(const Command& command) {
  return run_command_collecting(command, kAwaitedCommandLimitSecs);
}

std::string error_output_text(const CollectedRun& run) {
  return std::string(trim(decode_utf8_lossy(run.stderr_bytes)));
}

ActionResult command_result(const CommandOutput& output) {
  return ActionResult{output.exited_normally && output.exit_code == 0, output.text};
}

ActionResult json_reply(bool ok, const json::Value& document) {
  return ActionResult{ok, json::dump_compact(document)};
}

}  // namespace tarvexo
