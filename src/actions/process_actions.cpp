#include "actions/process_actions.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <limits>
#include <thread>
#include <unordered_set>
#include <unistd.h>

#include "host/command_runner.hpp"
#include "foundation/json.hpp"
#include "foundation/stable_sort.hpp"
#include "foundation/text.hpp"
#include "platform/process_signal.hpp"

namespace tarvexo::actions {
namespace {

constexpr std::string_view kSystemProcessText = "Sistem işlemi sonlandırılamaz.";

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// One decimal, halves away from zero (std::round's rule).
double one_decimal(double value) { return std::round(value * 10.0) / 10.0; }

bool is_protected_name(std::string_view name) {
  return std::ranges::find(kProtectedProcessNames, ascii_lowercase(name)) != kProtectedProcessNames.end();
}

// Takes the first `limit` rows in `order` whose pid is new, up to the reply's size.
void take_new(const std::vector<ProcessRow>& order, std::size_t limit, std::unordered_set<std::uint32_t>& taken,
              std::vector<ProcessRow>& out) {
  for (std::size_t i = 0; i < order.size() && i < limit && out.size() < kMaxListedProcesses; ++i) {
    if (taken.insert(order[i].pid).second) out.push_back(order[i]);
  }
}

// NaN sorts as the lowest figure, so it neither leads nor breaks the order.
double cpu_key(const ProcessRow& row) { return std::isnan(row.cpu_pct) ? -1.0 : row.cpu_pct; }

std::vector<std::string_view> blank_separated_fields(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\v\f\r";
  std::vector<std::string_view> fields;
  for (std::size_t at = line.find_first_not_of(kBlanks); at != std::string_view::npos;) {
    const std::size_t end = line.find_first_of(kBlanks, at);
    fields.push_back(line.substr(at, end - at));
    at = line.find_first_not_of(kBlanks, end);
  }
  return fields;
}

}  // namespace

ProcessRow process_row(const platform::ProcessInfo& process, std::size_t processors, std::uint64_t sample_ms) {
  const double share = process.cpu_pct / static_cast<double>(std::max<std::size_t>(processors, 1));
  const std::uint64_t disk_bytes = saturating_add(process.read_bytes, process.written_bytes);
  const std::uint64_t per_second = saturating_mul(disk_bytes, 1000) / std::max<std::uint64_t>(sample_ms, 1) / 1024;
  return ProcessRow{
      .pid = process.pid,
      .name = decode_utf8_lossy(platform::program_name(process)),
      .mem_mb = process.rss_bytes / (1024 * 1024),
      .cpu_pct = std::isnan(share) ? share : one_decimal(std::clamp(share, 0.0, 100.0)),
      .disk_kb_s = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_second, UINT32_MAX)),
  };
}

std::vector<ProcessRow> rank_process_rows(const std::vector<ProcessRow>& rows) {
  std::vector<ProcessRow> taken_rows;
  std::unordered_set<std::uint32_t> taken;
  auto by = [&](auto key) {
    std::vector<ProcessRow> order = rows;
    stable_sort_by(order, std::greater<>{}, key);
    return order;
  };
  take_new(by(cpu_key), kTopByCpu, taken, taken_rows);
  take_new(by(&ProcessRow::disk_kb_s), kTopByDisk, taken, taken_rows);
  take_new(by(&ProcessRow::mem_mb), rows.size(), taken, taken_rows);
  stable_sort_by(taken_rows, [](const ProcessRow& a, const ProcessRow& b) {
    if (cpu_key(a) != cpu_key(b)) return cpu_key(a) > cpu_key(b);
    return a.mem_mb > b.mem_mb;
  });
  return taken_rows;
}

ActionResult process_list_reply(const std::vector<ProcessRow>& rows) {
  json::Value list = json::Value::array();
  for (const ProcessRow& row : rows) {
    list.push_back(json::Value{{"cpu_pct", std::isfinite(row.cpu_pct) ? json::Value(row.cpu_pct) : json::Value(nullptr)},
                               {"disk_kb_s", row.disk_kb_s},
                               {"mem_mb", row.mem_mb},
                               {"name", row.name},
                               {"pid", row.pid}});
  }
  return json_reply(true, list);
}

std::vector<ProcessRow> sample_process_rows() {
  using Clock = std::chrono::system_clock;
  platform::SystemInfo info = platform::make_system_info();
  platform::refresh_processors(info);
  platform::refresh_processes(info);
  const Clock::time_point first = Clock::now();
  std::this_thread::sleep_for(kProcessSampleTime);
  platform::refresh_processes(info);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first).count();
  const std::uint64_t sample_ms = elapsed < 1 ? 1 : static_cast<std::uint64_t>(elapsed);

  std::vector<ProcessRow> rows;
  rows.reserve(info.processes.size());
  for (const platform::ProcessInfo& process : info.processes) {
    rows.push_back(process_row(process, info.processors.size(), sample_ms));
  }
  return rows;
}

ActionResult list_processes_action() { return process_list_reply(rank_process_rows(sample_process_rows())); }

ActionResult kill_process_by_pid(std::uint32_t pid) { return kill_process_by_pid(pid, [] {}); }

ActionResult kill_process_by_pid(std::uint32_t pid, const std::function<void()>& before_signal) {
  if (pid < kFirstKillablePid || pid == static_cast<std::uint32_t>(::getpid())) return refused(kSystemProcessText);
  const std::string not_found = "İşlem (" + std::to_string(pid) + ") bulunamadı.";
  // Held before it is looked at, so that the name judged and the signal sent belong to
  // the same process even when the pid changes hands in between.
  const auto hold = platform::hold_process(static_cast<pid_t>(pid));
  if (!hold) return refused(not_found);
  const std::optional<platform::ProcessInfo> found = platform::read_process(platform::make_system_info(), pid);
  if (!found) return refused(not_found);
  const std::string name = decode_utf8_lossy(platform::program_name(*found));
  if (is_protected_name(name)) {
    return refused("Kritik sistem süreci (" + name + ") güvenlik amacıyla sonlandırılamaz.");
  }
  before_signal();
  if (!platform::signal_held_process(*hold, SIGKILL)) {
    return refused(name + " (" + std::to_string(pid) + ") sonlandırılamadı (yetki yetersiz).");
  }
  return ActionResult{true, name + " (" + std::to_string(pid) + ") sonlandırıldı."};
}

ActionResult kill_process_action(const Payload& payload) {
  const auto pid = payload_count(payload, "pid");
  if (!pid || *pid == 0 || *pid > std::numeric_limits<std::uint32_t>::max()) return refused(kMissingPidText);
  return kill_process_by_pid(static_cast<std::uint32_t>(*pid));
}

std::string service_rows_json(std::string_view output) {
  json::Value rows = json::Value::array();
  std::size_t lines = 0;
  std::size_t at = 0;
  while (at < output.size() && lines < kMaxServiceLines) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    ++lines;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string_view> fields = blank_separated_fields(line);
    if (fields.size() < 4) continue;
    std::string_view name = fields[0];
    if (name.ends_with(".service")) name.remove_suffix(std::string_view(".service").size());
    rows.push_back(json::Value{{"display", join_text(fields | std::views::drop(4), " ")},
                               {"name", name},
                               {"status", fields[3]}});
  }
  return json::dump_compact(rows);
}

ActionResult list_services_action() {
  // Without --plain a failed unit's row starts with a status mark that would be read
  // as its name and shift every field after it.
  const CollectedRun run = run_awaited_command(Command{
      .program = "systemctl", .args = {"list-units", "--type=service", "--all", "--no-pager", "--no-legend", "--plain"}});
  if (!run.started) return refused("Servis listesi alınamadı: " + run.start_error);
  return ActionResult{true, service_rows_json(decode_utf8_lossy(run.stdout_bytes))};
}

}  // namespace tarvexo::actions
