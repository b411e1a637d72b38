// The action executor of this build: only the ASR and DLP enforcement tasks have a
// body, so no other name may come back as a success.
#include <gtest/gtest.h>

#include "actions/action_executor.hpp"
#include "foundation/agent_mode.hpp"

namespace tarvexo::actions {
namespace {

TEST(ActionExecutor, NoNameWithoutABodyReportsWorkItDidNotDo) {
  for (const auto& kind : known_task_kinds()) {
    if (kind.kind == "apply_asr" || kind.kind == "dlp_enforce") continue;
    ActionResult result = run_response_action(std::string(kind.kind), json::Value{{"ip", "10.0.0.1"}});
    EXPECT_FALSE(result.ok) << kind.kind;
    EXPECT_EQ(result.message, "Bilinmeyen onarım komutu.") << kind.kind;
  }
  EXPECT_EQ(run_response_action("BLOCK_IP", std::nullopt),
            (ActionResult{false, "Bilinmeyen onarım komutu."}));
  EXPECT_EQ(run_response_action("APPLY_ASR", std::nullopt),
            (ActionResult{false, "Bilinmeyen onarım komutu."}));
}

TEST(ActionExecutor, AsrTaskIsAnsweredByTheAsrSettings) {
  EXPECT_EQ(run_response_action("apply_asr", json::Value{{"mode", "warn"}}),
            (ActionResult{true, "ASR yalnızca Windows Defender üzerinde geçerlidir (atlandı, mod: "
                                "warn, 10 GUID doğrulandı)."}));
  EXPECT_EQ(run_response_action("apply_asr", json::Value{{"mode", "block"}}),
            (ActionResult{false, "Geçersiz ASR modu: 'block' (audit, enforce, warn veya off olmalı)."}));
}

// An unreadable payload is refused before anything on the machine changes.
TEST(ActionExecutor, DlpEnforceIsAnsweredByTheDlpTask) {
  EXPECT_EQ(run_response_action("dlp_enforce", json::Value("enabled")),
            (ActionResult{false, "DLP politikası okunamadı."}));
}

}  // namespace
}  // namespace tarvexo::actions
