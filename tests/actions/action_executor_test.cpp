// The action executor of this build: no action body is built yet, so no name may
// come back as a success.
#include <gtest/gtest.h>

#include "actions/action_executor.hpp"
#include "foundation/agent_mode.hpp"

namespace tarvexo::actions {
namespace {

TEST(ActionExecutor, NoNameReportsWorkItDidNotDo) {
  for (const auto& kind : known_task_kinds()) {
    ActionResult result = run_response_action(std::string(kind.kind), json::Value{{"ip", "10.0.0.1"}});
    EXPECT_FALSE(result.ok) << kind.kind;
    EXPECT_EQ(result.message, "Bilinmeyen onarım komutu.") << kind.kind;
  }
  EXPECT_EQ(run_response_action("BLOCK_IP", std::nullopt),
            (ActionResult{false, "Bilinmeyen onarım komutu."}));
}

}  // namespace
}  // namespace tarvexo::actions
