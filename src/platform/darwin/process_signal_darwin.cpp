#include "platform/process_signal.hpp"

#include <libproc.h>
#include <sys/proc_info.h>

#include <cerrno>
#include <csignal>
#include <optional>

namespace tarvexo::platform {
namespace {

constexpr std::uint64_t kMicrosPerSecond = 1000000;

std::optional<std::uint64_t> start_micros_of(pid_t pid) {
  struct proc_bsdinfo info {};
  if (::proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info) return std::nullopt;
  return info.pbi_start_tvsec * kMicrosPerSecond + info.pbi_start_tvusec;
}

}  // namespace

Result<ProcessHold> hold_process(pid_t pid) {
  const auto started = start_micros_of(pid);
  if (!started) return fail(errno_text(ESRCH));
  ProcessHold hold;
  hold.pid = pid;
  hold.start_micros = *started;
  return hold;
}

// There is no descriptor for a process here: the start time is read again right
// before the signal, which leaves only the moment between the two calls.
Result<void> signal_held_process(const ProcessHold& hold, int signal) {
  if (start_micros_of(hold.pid) != hold.start_micros) return fail(errno_text(ESRCH));
  if (::kill(hold.pid, signal) != 0) return fail(errno_text(errno));
  return {};
}

}  // namespace tarvexo::platform
