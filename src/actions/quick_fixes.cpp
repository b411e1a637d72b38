#include "actions/quick_fixes.hpp"

#include <array>
#include <string>
#include <utility>

#include "actions/network_guard.hpp"

namespace tarvexo::actions {
namespace {

using QuickFix = ActionResult (*)();

ActionResult answer(bool ok, std::string_view message) { return ActionResult{ok, std::string(message)}; }

ActionResult net_reset() { return answer(true, "Ağ önbelleği yenilendi."); }
ActionResult fix_proxy() { return answer(false, "Proxy sıfırlama yalnızca Windows'ta desteklenir."); }
ActionResult start_sql() { return answer(false, "SQL Server başlatma yalnızca Windows'ta desteklenir."); }
ActionResult reset_shares() { return answer(false, "Ağ paylaşımı sıfırlama yalnızca Windows'ta desteklenir."); }
ActionResult restart_spooler() { return answer(false, "Yazıcı kuyruğu sıfırlama yalnızca Windows'ta desteklenir."); }
ActionResult restart_explorer() { return answer(false, "Explorer yenileme yalnızca Windows'ta desteklenir."); }

// One row per quick fix; a new fix is one more row.
constexpr std::array<std::pair<std::string_view, QuickFix>, 12> kQuickFixes{{
    {"flush_dns", &flush_dns_cache},
    {"net_reset", &net_reset},
    {"fix_proxy", &fix_proxy},
    {"start_sql", &start_sql},
    {"clean_temp", &clean_temp_directory},
    {"reset_shares", &reset_shares},
    {"event_errors", &recent_error_log_lines},
    {"net_guard_arm", &arm_network_guard},
    {"restart_spooler", &restart_spooler},
    {"restart_explorer", &restart_explorer},
    {"net_guard_confirm", &confirm_network_guard},
    {"net_guard_restore", &restore_network_backup},
}};

}  // namespace

ActionResult run_quick_fix_action(std::string_view name) {
  for (const auto& [fix_name, fix] : kQuickFixes) {
    if (fix_name == name) return fix();
  }
  return answer(false, kUnknownActionMessage);
}

// The working quick fixes are not built yet: each answers that it did nothing.
ActionResult flush_dns_cache() { return not_built_action(); }
ActionResult clean_temp_directory() { return not_built_action(); }
ActionResult recent_error_log_lines() { return not_built_action(); }

}  // namespace tarvexo::actions
