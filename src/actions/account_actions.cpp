#include "actions/account_actions.hpp"

namespace tarvexo::actions {

// The account actions are not built yet: each answers that it changed nothing.
ActionResult enable_local_user(const Payload&) { return not_built_action(); }
ActionResult disable_local_user(const Payload&) { return not_built_action(); }
ActionResult rotate_laps(const Payload&) { return not_built_action(); }
ActionResult ad_unlock_user(const Payload&) { return not_built_action(); }
ActionResult ad_disable_user(const Payload&) { return not_built_action(); }

ActionResult ad_reset_password(const Payload&) {
  return ActionResult{false, "AD parola sıfırlama Windows PowerShell AD modülü gerektirir."};
}

ActionResult enable_tamper_protection(const Payload&) { return not_built_action(); }
ActionResult escrow_bitlocker(const Payload&) { return not_built_action(); }

}  // namespace tarvexo::actions
