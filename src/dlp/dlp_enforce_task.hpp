#pragma once
// The dlp_enforce task: the portal puts a DLP policy in force on this Mac at once,
// with every host step run on the calling thread and reported in one Turkish line.

#include <optional>
#include <string_view>

#include "host/action_result.hpp"
#include "dlp/dlp_policy_apply.hpp"
#include "dlp/dlp_service.hpp"
#include "foundation/json.hpp"

namespace tarvexo::dlp {

inline constexpr std::string_view kDlpPolicyUnreadable = "DLP politikası okunamadı.";

// The payload (an object or array in the 24-key form) becomes the policy in force of
// the service and is saved; without a payload the policy in force is enforced again.
// Then the USB note, the hosts block (the policy's domains while it is on, none while
// it is off) and the extension files (with the previous identifier when the new policy
// has none), and the endpoint and guard loop an enabled policy asks for. A payload
// that is there but cannot be read changes nothing and answers ok false. Blocking.
ActionResult run_dlp_enforce_task(DlpService& service, const std::optional<json::Value>& payload);
ActionResult run_dlp_enforce_task(DlpService& service, const std::optional<json::Value>& payload,
                                  const DlpPolicyApplyServices& services);

}  // namespace tarvexo::dlp
