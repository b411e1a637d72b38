#pragma once
// The result of every response action, wherever its body lives: the task round turns
// it into the task result unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "host/command_runner.hpp"
#include "foundation/json.hpp"

namespace tarvexo {

struct ActionResult {
  bool ok = false;
  // A Turkish sentence for the operator, or compact JSON for actions that return data.
  std::string message;
  bool operator==(const ActionResult&) const = default;
};

// The answer of an action whose body a later part of the agent brings: it says that
// nothing was done, so no caller mistakes it for a success.
inline constexpr std::string_view kActionNotBuiltText =
    "Bu işlem bu sürümde henüz uygulanamıyor; hiçbir şey değiştirilmedi.";

inline ActionResult refused(std::string_view message) { return ActionResult{false, std::string(message)}; }

inline ActionResult not_built_action() { return ActionResult{false, std::string(kActionNotBuiltText)}; }

// The limit of commands that an action awaits "until they end": generous, so that a
// command that never ends cannot hold a blocking worker for good.
inline constexpr std::uint64_t kAwaitedCommandLimitSecs = 600;

// Runs a command that the action awaits until it ends (within
// kAwaitedCommandLimitSecs), keeping the start error and both streams apart.
CollectedRun run_awaited_command(const Command& command);

// The command's error output as an action quotes it: lossy UTF-8, trimmed.
std::string error_output_text(const CollectedRun& run);

// A command run through `run_command_with_timeout` as an action's answer: ok exactly
// when it exited normally with status 0, its cleaned text as the message.
ActionResult command_result(const CommandOutput& output);

// Data replies: compact, keys sorted, invalid UTF-8 replaced.
ActionResult json_reply(bool ok, const json::Value& document);

}  // namespace tarvexo
