// The action executor of this build: only the ASR task has a body, so no other name
// may come back as a success.
#include <gtest/gtest.h>

#include "actions/action_executor.hpp"
#include "foundation/agent_mode.hpp"

namespace tarvexo::actions {
namespace {

TEST(ActionExecutor, NoNameWithoutABodyReportsWorkItDidNotDo) {
  for (const auto& kind : known_task_kinds()) {
    if (kind.kind == "apply_asr" || kind.kind == "apply_baseline" || kind.kind == "show_notice") continue;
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

TEST(ActionExecutor, BaselineAndNoticeGoToTheirBodies) {
  EXPECT_EQ(run_response_action("apply_baseline", std::nullopt),
            (ActionResult{false, "Yapılandırma temeli yükü eksik."}));
  EXPECT_EQ(run_response_action("show_notice", json::Value::array()),
            (ActionResult{false, R"({"state":"failed","sessions":0,"acked_sessions":0,"users":[],)"
                                 R"("message":"Duyuru içeriği boş veya geçersiz."})"}));
}

}  // namespace
}  // namespace tarvexo::actions
