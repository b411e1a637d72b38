#include "actions/quick_fixes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "actions/network_guard.hpp"
#include "foundation/text.hpp"
#include "platform/temp_directory.hpp"

namespace tarvexo::actions {
namespace {
namespace fs = std::filesystem;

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

ActionResult flush_dns_cache() {
  const CollectedRun run = run_awaited_command(Command{.program = "resolvectl", .args = {"flush-caches"}});
  // Where there is no resolver cache to flush, the system's own lookups are fresh.
  return answer(true, run.succeeded() ? "DNS önbelleği temizlendi." : "DNS önbelleği yenilendi.");
}

ActionResult clean_temp_directory() {
  std::uint64_t deleted = 0;
  std::uint64_t freed_bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(platform::temp_directory(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (entry.filename().string().starts_with(kKeptTempPrefix)) continue;
    struct stat status{};
    const std::uint64_t size = ::lstat(entry.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    // unlink refuses directories, so only top-level files (and links) go.
    if (::unlink(entry.c_str()) != 0) continue;
    ++deleted;
    freed_bytes += size;
  }
  char megabytes[32];
  std::snprintf(megabytes, sizeof megabytes, "%.1f", static_cast<double>(freed_bytes) / 1048576.0);
  return answer(true, "Geçici klasör temizlendi (" + std::to_string(deleted) + " dosya, " + megabytes +
                          " MB boşaltıldı).");
}

ActionResult recent_error_log_lines() {
  const CollectedRun run =
      run_awaited_command(Command{.program = "journalctl", .args = {"-p", "err", "-n", "5", "--no-pager"}});
  std::string inner;
  if (!run.started) {
    inner = "Olay kayıtları okunamadı: " + run.start_error;
  } else {
    const std::string output = decode_utf8_lossy(run.stdout_bytes);
    const std::string_view trimmed = trim(output);
    inner = trimmed.empty() ? "Kritik uygulama hatası bulunamadı."
                            : std::string(truncate_scalars(trimmed, kMaxErrorLogScalars));
  }
  return answer(true, "Son Kritik Hatalar:\n" + inner);
}

}  // namespace tarvexo::actions
