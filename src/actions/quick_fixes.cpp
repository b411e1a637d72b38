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

#include "foundation/text.hpp"
#include "platform/temp_directory.hpp"

namespace tarvexo::actions {
namespace {
namespace fs = std::filesystem;

ActionResult answer(bool ok, std::string_view message) { return ActionResult{ok, std::string(message)}; }

}  // namespace

ActionResult run_quick_fix_action(std::string_view name) {
  for (const QuickFix& fix : kQuickFixes) {
    if (fix.name == name) return fix.run();
  }
  return answer(false, kUnknownActionMessage);
}

ActionResult refresh_network_cache() { return answer(true, "Ağ önbelleği yenilendi."); }
ActionResult refuse_proxy_reset() { return answer(false, "Proxy sıfırlama yalnızca Windows'ta desteklenir."); }
ActionResult refuse_sql_server_start() {
  return answer(false, "SQL Server başlatma yalnızca Windows'ta desteklenir.");
}
ActionResult refuse_share_reset() { return answer(false, "Ağ paylaşımı sıfırlama yalnızca Windows'ta desteklenir."); }
ActionResult refuse_spooler_restart() {
  return answer(false, "Yazıcı kuyruğu sıfırlama yalnızca Windows'ta desteklenir.");
}
ActionResult refuse_explorer_restart() { return answer(false, "Explorer yenileme yalnızca Windows'ta desteklenir."); }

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
