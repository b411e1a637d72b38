#pragma once
// Quick fixes: the second table of named remediation commands, where every name the
// action executor does not know ends. No quick fix reads a payload.

#include <array>
#include <cstddef>
#include <string_view>

#include "actions/network_guard.hpp"
#include "host/action_result.hpp"

namespace tarvexo::actions {

// The answer to a name neither table knows.
inline constexpr std::string_view kUnknownActionMessage = "Bilinmeyen onarım komutu.";

// Runs the named quick fix (exact, case-sensitive name); any other name is answered
// kUnknownActionMessage with ok false. Blocking.
ActionResult run_quick_fix_action(std::string_view name);

// What `event_errors` quotes of the error log, in characters.
inline constexpr std::size_t kMaxErrorLogScalars = 3500;
// Temporary entries whose names begin so belong to the agent and are kept.
inline constexpr std::string_view kKeptTempPrefix = "tarvexo";

// The quick fixes that do work on this platform.
ActionResult flush_dns_cache();
ActionResult clean_temp_directory();
ActionResult recent_error_log_lines();
// The ones that answer a fixed text.
ActionResult refresh_network_cache();
ActionResult refuse_proxy_reset();
ActionResult refuse_sql_server_start();
ActionResult refuse_share_reset();
ActionResult refuse_spooler_restart();
ActionResult refuse_explorer_restart();

struct QuickFix {
  std::string_view name;
  ActionResult (*run)();
};

// The five quick fixes that are task kinds too: the task table's rows of those refer
// to these entries for their names and what they run, so each name is written once.
inline constexpr QuickFix kFlushDns{"flush_dns", &flush_dns_cache};
inline constexpr QuickFix kNetReset{"net_reset", &refresh_network_cache};
inline constexpr QuickFix kCleanTemp{"clean_temp", &clean_temp_directory};
inline constexpr QuickFix kEventErrors{"event_errors", &recent_error_log_lines};
inline constexpr QuickFix kRestartSpooler{"restart_spooler", &refuse_spooler_restart};

// The table `run_quick_fix_action` looks names up in; a new fix is one more entry.
inline constexpr std::array<QuickFix, 12> kQuickFixes{{
    kFlushDns,
    kNetReset,
    {"fix_proxy", &refuse_proxy_reset},
    {"start_sql", &refuse_sql_server_start},
    kCleanTemp,
    {"reset_shares", &refuse_share_reset},
    kEventErrors,
    {"net_guard_arm", &arm_network_guard},
    kRestartSpooler,
    {"restart_explorer", &refuse_explorer_restart},
    {"net_guard_confirm", &confirm_network_guard},
    {"net_guard_restore", &restore_network_backup},
}};

}  // namespace tarvexo::actions
