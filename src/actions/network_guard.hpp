#pragma once
// The network guard: a backup of the network settings taken before an operator
// changes them remotely, and a timer that rolls them back unless confirmed in time.
//
// The guard's state is two process-wide atomics: a generation that every arming and
// every confirmation advances (a timer of an older generation ends at its next
// tick), and a deadline that is zero while no guard is pending.

#include <cstdint>
#include <string_view>

#include "foundation/owned_thread.hpp"
#include "host/action_result.hpp"

namespace tarvexo::actions {

inline constexpr std::uint64_t kNetGuardSecs = 90;
inline constexpr std::string_view kNetBackupFileName = "net-rollback-backup.txt";
inline constexpr std::string_view kNetBackupHeader = "# tarvexo-net-backup";
inline constexpr std::string_view kNetGuardTimedOutLine =
    "net-guard: confirmation timed out, restoring previous network settings";

// `net_guard_arm`, `net_guard_confirm` and, through `net_guard_restore` and the
// guard's timer, `restore_network_backup`.
ActionResult arm_network_guard();
ActionResult confirm_network_guard();
ActionResult restore_network_backup();

// Arms the guard for `duration_secs` instead of kNetGuardSecs.
ActionResult arm_network_guard_for(std::uint64_t duration_secs);

// The guard's timer: ticks once a second for `duration_secs`, ending early once the
// guard has moved past `generation` or been confirmed; at the end it logs the
// time-out and restores the backup; a stop request ends it at once, without either.
// Runs on a thread of its own, held by the guard and joined when the guard is armed
// again, at `stop_network_guard_timer` or at process exit.
void run_net_guard_timer(std::uint64_t duration_secs, std::uint64_t generation);
void run_net_guard_timer(std::uint64_t duration_secs, std::uint64_t generation, const StopToken& stop);

// Stops the running guard timer, if any, and joins its thread: the roll-back it would
// do at the time-out does not happen.
void stop_network_guard_timer();

}  // namespace tarvexo::actions
