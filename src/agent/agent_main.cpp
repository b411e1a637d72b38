#include "agent/agent_main.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "agent/background_work.hpp"
#include "agent/command_line.hpp"
#include "agent/one_shot_pass.hpp"
#include "agent/siem_device_id.hpp"
#include "agent/startup_settings.hpp"
#include "agent/supervisor.hpp"
#include "collectors/netflow/netflow_collector.hpp"
#include "collectors/syslog/syslog_collector.hpp"
#include "detection/quarantine_store.hpp"
#include "host/directories.hpp"
#include "host/files.hpp"
#include "host/agent_log.hpp"
#include "foundation/runtime.hpp"
#include "platform/process_heap.hpp"
#include "platform/system_paths.hpp"

namespace tarvexo::agent {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// A collector takes and frees line and flow buffers at the sender's rate; what it
// frees stays in the process up to this much, within the bounds of its queues,
// rather than going back to the system and being faulted in again a moment later.
constexpr std::size_t kCollectorKeptHeapBytes = 64 * 1024 * 1024;

// A closed or broken stream loses the text; it never ends the process.
void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void write_error_line(std::string_view message) {
  write_out(stderr, std::string("Hata: ").append(message).append("\n"));
}

// The end of a run on the runtime: the process ends at once, without waiting for
// tasks that still run on it (an aborted session may be inside a long command).
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

int run_collector(Runtime& runtime, const CommandLineOptions& options) {
  platform::keep_freed_heap(kCollectorKeptHeapBytes);
  Result<int> status = options.syslog_collector
                           ? runtime.run_until_complete(
                                 collectors::syslog::run_syslog_collector(syslog_collector_config(options)))
                           : runtime.run_until_complete(collectors::netflow::netflow_collector(
                                 netflow_collector_config(options), runtime.second_executor()));
  if (!status) {
    write_out(stderr, "tarvexo-agent: " + status.error().message + "\n");
    return kExitFailure;
  }
  return *status;
}

int run_one_shot(Runtime& runtime, const std::string& device_id, AgentMode mode) {
  policy::AgentPolicy policy = load_one_shot_policy(one_shot_policy_path());
  auto pass = [policy = std::move(policy)] {
    return count_one_shot_collection(policy, one_shot_siem_state_path(), default_one_shot_pass_services());
  };
  auto counts = runtime.run_until_complete(run_blocking(std::move(pass)));
  // A pass that ended abnormally found nothing.
  write_out(stdout, one_shot_summary_line(device_id, mode, counts ? *counts : OneShotCounts{}));
  return kExitOk;
}

// A kill while a state file or a quarantined copy was being written leaves its
// temporary file (up to the quarantine's 100 MiB) that nothing else would ever
// remove. Only absolute directories: a configuration directory that fell back to
// the working directory is not the agent's alone.
void remove_stale_agent_temporaries() {
  const std::filesystem::path dirs[] = {
      agent_config_dir(),
      platform::etc_tarvexo_dir(),
      platform::etc_tarvexo_dir() / detection::kQuarantineSubdir,
      user_config_dir() / detection::kQuarantineSubdir,
  };
  for (const auto& dir : dirs) {
    if (dir.is_absolute()) remove_stale_temporary_files(dir);
  }
}

int run_daemon(Runtime& runtime, const std::string& device_id, AgentMode mode) {
  auto stopped = runtime.run_until_complete(run_headless_agent(device_id, mode));
  stop_background_work();
  if (!stopped) {
    write_out(stderr, "tarvexo-agent: " + stopped.error().message + "\n");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int agent_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);

  auto parsed = parse_command_line(argc, argv);
  if (!parsed) {
    write_error_line(parsed.error().message);
    return kExitUsage;
  }
  const CommandLineOptions& options = *parsed;
  if (options.version_requested) {
    write_out(stdout, version_text());
    return kExitOk;
  }
  if (options.help_requested) {
    write_out(stdout, usage_text());
    return kExitOk;
  }

  install_agent_logger();
  if (auto stored = store_command_line_settings(options); !stored) {
    write_error_line("Makine yapılandırması yazılamadı: " + stored.error().message);
    return kExitFailure;
  }

  // Never destroyed: the process ends while its tasks may still run.
  Runtime* runtime = nullptr;
  Result<void> started;
  try {
    // The NetFlow collector places its work on the two workers itself.
    const WorkerLayout layout = options.netflow_collector ? WorkerLayout::split : WorkerLayout::shared;
    runtime = new Runtime(kMaxBlockingThreads, layout);
    started = runtime->start();
  } catch (const std::exception& e) {
    started = fail(e.what());
  }
  if (!started) {
    write_out(stderr, "tarvexo-agent: çalışma zamanı başlatılamadı: " + started.error().message + "\n");
    end_process(kExitFailure);
  }

  if (options.syslog_collector || options.netflow_collector) end_process(run_collector(*runtime, options));

  remove_stale_agent_temporaries();
  const AgentMode mode = settle_agent_mode(options.agent_mode);
  const std::string device_id = settle_siem_device_id();
  if (options.once) end_process(run_one_shot(*runtime, device_id, mode));
  end_process(run_daemon(*runtime, device_id, mode));
}

}  // namespace tarvexo::agent
