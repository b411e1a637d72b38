#pragma once
// Local and directory accounts, the local administrator password, the agent's tamper
// protection and the disk-encryption status.

#include "actions/action_payload.hpp"
#include "actions/action_result.hpp"

namespace tarvexo::actions {

ActionResult enable_local_user(const Payload& payload);
ActionResult disable_local_user(const Payload& payload);
ActionResult rotate_laps(const Payload& payload);
ActionResult ad_unlock_user(const Payload& payload);
ActionResult ad_disable_user(const Payload& payload);
ActionResult ad_reset_password(const Payload& payload);
ActionResult enable_tamper_protection(const Payload& payload);
ActionResult escrow_bitlocker(const Payload& payload);

}  // namespace tarvexo::actions
