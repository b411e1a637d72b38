#pragma once
// Cutting the Mac off every network peer but the agent's own control channel, and
// lifting the cut again. Blocking: callers on the runtime run it on the blocking pool.

#include <string>
#include <string_view>

#include "actions/action_result.hpp"

namespace tarvexo::actions {

// Answered in both directions while the packet-filter anchor is not built: nothing on
// the machine is changed and the answer says so.
inline constexpr std::string_view kIsolationNotBuiltText =
    "macOS ağ izolasyonu bu sürümde henüz uygulanamıyor; ağ ayarlarına dokunulmadı.";

// Isolates (`on` true) or lifts the isolation (`on` false). `portal_base_url` is the
// portal address the session uses; its host stays reachable while isolated.
ActionResult set_network_isolation(const std::string& portal_base_url, bool on);

}  // namespace tarvexo::actions
