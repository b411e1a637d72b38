#pragma once
// The result of every response action, wherever its body lives: the task round turns
// it into the task result unchanged.

#include <string>

namespace tarvexo::actions {

struct ActionResult {
  bool ok = false;
  // A Turkish sentence for the operator, or compact JSON for actions that return data.
  std::string message;
  bool operator==(const ActionResult&) const = default;
};

}  // namespace tarvexo::actions
