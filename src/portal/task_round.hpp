#pragma once
// The task round: every task of a check-in reply is checked (known kind, signature
// against the task key ring within its window, not seen before, allowed in the agent
// mode), handed to its runner, and answered with exactly one task result. Tasks are
// handled one after another in list order. The runners of `show_notice`,
// `backstage_pty`, `backstage_file_upload`, `backstage_file_download` and `ioc_hunt`
// are left running on their own; every other runner is awaited, blocking ones on the pool,
// together with the post of its result.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/action_result.hpp"
#include "netprobe/assigned_probe.hpp"
#include "foundation/agent_mode.hpp"
#include "host/host_key.hpp"
#include "host/http_client.hpp"
#include "foundation/json.hpp"
#include "portal/detached_runners.hpp"
#include "portal/task_kinds.hpp"
#include "trust/replay_store.hpp"
#include "trust/task_keyring.hpp"
#include "trust/task_record.hpp"
#include "portal/task_slots.hpp"
#include "remote/file_transfer.hpp"

namespace tarvexo::portal {

// The refusals of the checks, in the order the checks run.
inline constexpr std::string_view kUnknownTaskKind = "Desteklenmeyen görev türü reddedildi.";
inline constexpr std::string_view kTaskRefusedFormat = "Görev reddedildi: {}.";
inline constexpr std::string_view kNoTaskKeys = "etkin görev doğrulama anahtarı yok";
inline constexpr std::string_view kTaskKeyUnknown = "görev anahtarı geçersiz veya iptal edilmiş";
inline constexpr std::string_view kTaskReplayed =
    "Görev daha önce yürütüldü (tekrar yürütme engellendi).";
inline constexpr std::string_view kTaskModeRefusedFormat = "Görev reddedildi: ajan {} modunda.";

// Answers of the runners the round waits for.
inline constexpr std::string_view kIsolationIncomplete = "Ağ izolasyon işlemi tamamlanamadı.";
// kActionIncomplete sits with the detached runners, which answer with it too.
inline constexpr std::string_view kProbePayloadInvalid =
    "Yoklanacak ağ probu yükü eksik veya geçersiz.";
inline constexpr std::string_view kInventoryRefreshing =
    "Envanter, CIS/SCA güvenlik denetimi ve donanım bilgisi yenileniyor.";
// {} is the number of assignments in the payload.
inline constexpr std::string_view kProbesReportedFormat = "{} ağ probu yoklandı ve portala raporlandı.";
inline constexpr std::string_view kProbesNotReportedFormat =
    "{} ağ probu yoklandı ancak sonuçlar portala iletilemedi.";
// The update check runs in the background; the task is answered before it ends.
inline constexpr std::string_view kUpdateCheckTriggered =
    "Güncelleme kontrolü tetiklendi; yeni sürüm varsa arka planda indirilecek.";

// Whether the portal answered the upload with 2xx.
using ProbeUpload = std::function<boost::asio::awaitable<bool>(
    std::vector<netprobe::AssignedNetworkProbe>, SharedHttpClient, std::string,
    std::string, std::string, std::shared_ptr<const HostKey>)>;
using InstallRunner = std::function<boost::asio::awaitable<ActionResult>(
    SharedHttpClient, std::optional<json::Value>)>;

// The runners of the task handlers. Blocking ones run on the blocking pool; the
// four detached ones are spawned and never awaited.
struct TaskRunners {
  std::function<ActionResult(const std::string& portal_base_url, bool on)> set_network_isolation;
  std::function<ActionResult(const KnownTaskKind& kind, const std::optional<json::Value>& payload)>
      run_response_action;
  InstallRunner run_catalog_app_task;
  InstallRunner run_msi_url_task;
  InstallRunner run_offline_patch_task;
  ProbeUpload upload_probe_results;
  std::function<void()> request_update_check;
  std::function<boost::asio::awaitable<void>(NoticeTask)> run_show_notice_task;
  std::function<boost::asio::awaitable<void>(remote::FileTransferTask)> run_file_transfer_task;
  std::function<boost::asio::awaitable<void>(PtySessionTask)> run_pty_session_task;
  std::function<boost::asio::awaitable<void>(BackgroundActionTask)> run_background_action_task;
};

TaskRunners default_task_runners();

struct TaskSlotSet {
  std::shared_ptr<PermitPool> notices;
  std::shared_ptr<PermitPool> pty_sessions;
  std::shared_ptr<PermitPool> file_transfers;
  std::shared_ptr<PermitPool> background_actions;
};

// The process-wide counters of notices, sessions, transfers and long searches.
TaskSlotSet process_task_slots();

// Where the round takes its trust decisions from. The product uses the process-wide
// defaults; tests put in their own.
struct TaskRoundEnvironment {
  // The task key ring (blocking: the first load reads the manifest).
  std::function<trust::TaskKeyring()> load_keyring;
  // The configuration directory of the replay store (blocking).
  std::function<std::filesystem::path()> config_dir;
  // Unix seconds, 0 before 1970.
  std::function<std::int64_t()> clock;
  // Not owned; must outlive the round.
  trust::SeenTaskStore* replay_store = nullptr;
  TaskRunners runners;
  TaskSlotSet slots;
};

TaskRoundEnvironment default_task_round_environment();

// Handles the tasks of one reply in order and gives true when one of them asks for a
// full report at the next check-in. Completes once every task has been checked, every
// awaited runner has finished and every result the round posts itself has been sent;
// detached runners go on after it.
boost::asio::awaitable<bool> run_task_round(std::vector<trust::EnrollTask> tasks, SharedHttpClient client,
                                            std::string portal_base_url, std::string enroll_key,
                                            std::string device_id,
                                            std::shared_ptr<const HostKey> host_key, AgentMode mode);
boost::asio::awaitable<bool> run_task_round(std::vector<trust::EnrollTask> tasks, SharedHttpClient client,
                                            std::string portal_base_url, std::string enroll_key,
                                            std::string device_id,
                                            std::shared_ptr<const HostKey> host_key, AgentMode mode,
                                            TaskRoundEnvironment environment);

}  // namespace tarvexo::portal
