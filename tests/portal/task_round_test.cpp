// The task round against a fake portal, with recording runners: the order of the
// checks and their refusals, what the replay store keeps, the dispatch of every
// known kind and the results the round posts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "portal/probe_upload.hpp"
#include "foundation/runtime.hpp"
#include "portal/task_round.hpp"
#include "support/fake_portal.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "support/wait.hpp"

namespace tarvexo::portal {
namespace {

using namespace std::chrono_literals;
using test::FakePortal;

constexpr std::string_view kTaskKey = "ABCDEFGHJKLMNPQRSTUV";
constexpr std::string_view kTaskDevice = "123456789";
constexpr std::int64_t kTaskNow = 1'700'000'000;

trust::TaskKeyringEntry ring_entry(std::string id, const Ed25519Seed& seed) {
  return trust::TaskKeyringEntry{std::move(id), test::public_key_of(seed)};
}

// One posted result as the portal received it.
struct Posted {
  std::uint64_t task_id = 0;
  bool ok = false;
  std::string output;
  json::Value body;
  test::SignedPostCheck check;
};

// One call that reached a runner.
struct RunnerCall {
  std::string runner;
  // The action name, the kind of a background task, or "on"/"off".
  std::string name;
  std::optional<json::Value> payload;
  // Whether the call ran off the runtime's workers (on the blocking pool).
  bool on_pool = false;
  std::uint64_t task_id = 0;
};

// Runners that record their calls and answer as the test says. Background runners
// wait at a gate that the test opens after the round has returned, so a round that
// waited for one of them would never end.
class RecordingRunners {
 public:
  explicit RecordingRunners(boost::asio::io_context& context)
      : context_(context), gate_(PermitPool::create(1)) {}

  TaskRunnerServices runners() {
    TaskRunnerServices r;
    r.set_network_isolation = [this](const std::string& base, bool on) {
      record("isolation", on ? "on" : "off", std::nullopt, 0);
      last_isolation_base_ = base;
      if (throw_in_blocking_) throw std::runtime_error("isolation job failed");
      return answer();
    };
    r.run_response_action = [this](const KnownTaskKind& kind, const std::optional<json::Value>& payload) {
      // The row of the task table itself, handed on by the round.
      EXPECT_EQ(&kind, find_task_kind(kind.kind));
      record("action", std::string(kind.kind), payload, 0);
      if (throw_in_blocking_) throw std::runtime_error("action job failed");
      return answer();
    };
    r.run_catalog_app_task = install_runner("catalog");
    r.run_msi_url_task = install_runner("msi");
    r.run_offline_patch_task = install_runner("patch");
    r.upload_probe_results = [this](std::vector<netprobe::AssignedNetworkProbe> probes,
                                    SharedHttpClient client, std::string base, std::string key,
                                    std::string device, std::shared_ptr<const HostKey> host)
        -> boost::asio::awaitable<bool> {
      record("probes", std::to_string(probes.size()), std::nullopt, 0);
      uploaded_probes_ = probes;
      probe_upload_had_all_ = client && base == expected_base_ && key == kTaskKey && device == kTaskDevice;
      probe_upload_host_key_ = host;
      if (real_probe_upload_) {
        co_return co_await portal::upload_probe_results(std::move(probes), std::move(client),
                                                                      std::move(base), std::move(key),
                                                                      std::move(device), std::move(host));
      }
      co_return probe_upload_reported_;
    };
    r.request_update_check = [this] { record("update_check", "", std::nullopt, 0); };
    r.run_show_notice_task = [this](NoticeTask task) -> boost::asio::awaitable<void> {
      record("notice", "show_notice", task.payload, task.task_id);
      notice_slots_ = task.slots;
      co_await pass_gate();
    };
    r.run_file_transfer_task = [this](remote::FileTransferTask task) -> boost::asio::awaitable<void> {
      record("transfer", task.download ? "download" : "upload", task.payload, task.task_id);
      transfer_slots_ = task.slots;
      transfer_base_ = task.portal_base_url;
      transfer_result_url_ = task.posting.task_result_url;
      co_await pass_gate();
    };
    r.run_background_action_task = [this](BackgroundActionTask task) -> boost::asio::awaitable<void> {
      record("background", std::string(task.kind->kind), task.payload, task.task_id);
      background_slots_ = task.slots;
      co_await pass_gate();
    };
    r.run_pty_session_task = [this](PtySessionTask task) -> boost::asio::awaitable<void> {
      record("pty", task.request.ticket, std::nullopt, task.task_id);
      pty_requests_.push_back(task.request);
      Permit slot = std::move(task.slot);
      co_await pass_gate();
    };
    return r;
  }

  // Holds the gate shut until `open_gate`.
  void close_gate() {
    if (!held_gate_) held_gate_ = gate_->try_acquire();
  }
  void open_gate() { held_gate_.reset(); }
  // Waits until `count` background runners have gone through the gate.
  [[nodiscard]] bool wait_background_done(int count) {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, 20s, [&] { return background_done_ >= count; });
  }

  std::vector<RunnerCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  bool ok = true;
  std::string message = "runner message";
  bool throw_in_blocking_ = false;
  std::string expected_base_;
  std::string last_isolation_base_;
  std::vector<netprobe::AssignedNetworkProbe> uploaded_probes_;
  bool probe_upload_had_all_ = false;
  bool probe_upload_reported_ = true;
  bool real_probe_upload_ = false;
  std::shared_ptr<const HostKey> probe_upload_host_key_;
  std::shared_ptr<PermitPool> notice_slots_;
  std::shared_ptr<PermitPool> transfer_slots_;
  std::shared_ptr<PermitPool> background_slots_;
  std::string transfer_base_;
  std::string transfer_result_url_;
  std::vector<remote::PtySessionRequest> pty_requests_;

 private:
  ActionResult answer() const { return ActionResult{ok, message}; }

  InstallRunner install_runner(std::string name) {
    return [this, name](SharedHttpClient client, std::optional<json::Value> payload)
               -> boost::asio::awaitable<ActionResult> {
      record(name, client ? "client" : "no client", payload, 0);
      co_return answer();
    };
  }

  void record(std::string runner, std::string name, std::optional<json::Value> payload,
              std::uint64_t task_id) {
    const bool on_pool = !context_.get_executor().running_in_this_thread();
    std::lock_guard lock(mutex_);
    calls_.push_back(RunnerCall{std::move(runner), std::move(name), std::move(payload), on_pool, task_id});
  }

  boost::asio::awaitable<void> pass_gate() {
    std::optional<Permit> pass = co_await gate_->acquire();
    pass.reset();
    std::lock_guard lock(mutex_);
    ++background_done_;
    done_cv_.notify_all();
  }

  boost::asio::io_context& context_;
  std::shared_ptr<PermitPool> gate_;
  std::optional<Permit> held_gate_;
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  int background_done_ = 0;
  std::vector<RunnerCall> calls_;
};

class TaskRoundTest : public ::testing::Test {
 protected:
  TaskRoundTest()
      : portal_(FakePortal::Transport::http),
        client_(portal_.client()),
        recorder_(runtime_.context()),
        store_(std::make_unique<trust::SeenTaskStore>()) {
    ring_.entries = {ring_entry("t1", test::test_task_seed())};
    recorder_.expected_base_ = portal_.base_url();
  }

  ~TaskRoundTest() override {
    recorder_.open_gate();
    runtime_.shutdown();
  }

  TaskRoundServices services() {
    TaskRoundServices env;
    env.load_keyring = [this] { return ring_; };
    env.config_dir = [this] { return config_.path(); };
    env.clock = [this] { return now_; };
    env.replay_store = store_.get();
    env.runners = recorder_.runners();
    env.slots = slots_;
    return env;
  }

  // Runs one round and gives its refresh request.
  bool round(std::vector<trust::EnrollTask> tasks, AgentMode mode = AgentMode::full,
             std::shared_ptr<const HostKey> key = test::test_host_key()) {
    auto refresh = runtime_.run_until_complete(
        run_task_round(std::move(tasks), client_, portal_.base_url(), std::string(kTaskKey),
                       std::string(kTaskDevice), std::move(key), mode, services()),
        30s);
    EXPECT_TRUE(refresh.has_value()) << refresh.error().message;
    return refresh.value_or(false);
  }

  // Every result the portal has received, in order.
  std::vector<Posted> posted() const {
    std::vector<Posted> out;
    for (const auto& request : portal_.requests_to(trust::kTaskResultPath)) {
      Posted p;
      p.body = request.json.value_or(json::Value());
      p.task_id = p.body.value("task_id", std::uint64_t{0});
      p.ok = p.body.value("ok", false);
      p.output = p.body.value("output", std::string());
      p.check = request.check;
      out.push_back(std::move(p));
    }
    return out;
  }

  // The single result posted for `task_id`.
  Posted result_of(std::uint64_t task_id) const {
    std::vector<Posted> matching;
    for (auto& p : posted()) {
      if (p.task_id == task_id) matching.push_back(p);
    }
    EXPECT_EQ(matching.size(), 1u) << "results posted for task " << task_id;
    return matching.empty() ? Posted{} : matching.front();
  }

  trust::EnrollTask task(std::uint64_t id, std::string kind, std::string payload = "{}") {
    return test::signed_task(kTaskDevice, id, std::move(kind), std::move(payload), now_ + 600);
  }

  static std::string refused(std::string_view reason) {
    return "Görev reddedildi: " + std::string(reason) + ".";
  }

  Runtime runtime_;
  FakePortal portal_;
  SharedHttpClient client_;
  test::TempDir config_;
  RecordingRunners recorder_;
  std::unique_ptr<trust::SeenTaskStore> store_;
  trust::TaskKeyring ring_;
  std::int64_t now_ = kTaskNow;
  TaskSlotSet slots_{PermitPool::create(kNoticeSlots), PermitPool::create(kPtySessionSlots),
                     PermitPool::create(kFileTransferSlots),
                     PermitPool::create(kBackgroundActionSlots)};
};

// ---------------------------------------------------------------------------
// The dispatch of every known kind

enum class How { pool, awaited, immediate, background };
enum class Refresh { never, when_ok, always };

struct KindCase {
  std::string_view kind;
  std::string_view runner;  // "" when no runner is called
  How how;
  Refresh refresh;
};

// Written out from the kinds' own descriptions, independently of the kinds' table.
std::vector<KindCase> expected_dispatch() {
  std::vector<KindCase> cases = {
      {"backstage_pty", "pty", How::background, Refresh::never},
      {"backstage_file_upload", "transfer", How::background, Refresh::never},
      {"backstage_file_download", "transfer", How::background, Refresh::never},
      {"show_notice", "notice", How::background, Refresh::never},
      {"ioc_hunt", "background", How::background, Refresh::never},
      {"isolate_network", "isolation", How::pool, Refresh::when_ok},
      {"unisolate_network", "isolation", How::pool, Refresh::when_ok},
      {"install_catalog_app", "catalog", How::awaited, Refresh::when_ok},
      {"install_msi_url", "msi", How::awaited, Refresh::when_ok},
      {"install_offline_patch", "patch", How::awaited, Refresh::when_ok},
      {"poll_network_probes", "probes", How::awaited, Refresh::never},
      {"check_update_now", "update_check", How::immediate, Refresh::never},
      {"collect_inventory", "", How::immediate, Refresh::always},
      {"sca_audit", "", How::immediate, Refresh::always},
  };
  for (std::string_view kind :
       {"winget_install", "winget_uninstall", "winget_upgrade_all", "uninstall_catalog_app",
        "service_action", "enable_firewall", "windows_update_install", "windows_update_rollback"}) {
    cases.push_back({kind, "action", How::pool, Refresh::when_ok});
  }
  for (std::string_view kind :
       {"flush_dns", "clean_temp", "restart_spooler", "net_reset", "event_errors", "gpupdate",
        "winget_list_upgrades", "windows_update_scan", "kill_process", "run_script",
        "lan_discover", "wake_on_lan", "snmp_poll", "install_sysmon", "apply_asr",
        "backstage_cmd", "backstage_ls", "backstage_eventlog", "backstage_procs",
        "backstage_services", "backstage_file_read", "backstage_file_delete",
        "backstage_reg_ls", "backstage_reg_set", "backstage_reg_delete", "close_rdp_port",
        "open_rdp_port", "prompt_reboot", "cancel_reboot", "sfc_verify",
        "defender_quick_scan", "block_ip", "unblock_ip", "escrow_bitlocker", "rotate_laps",
        "ad_unlock_user", "ad_reset_password", "ad_disable_user", "disable_local_user",
        "enable_local_user", "enable_tamper_protection", "rootkit_scan",
        "apply_baseline", "dlp_discovery_scan", "dlp_enforce", "apply_power_plan",
        "reboot_and_continue", "quarantine_file", "restore_quarantine"}) {
    cases.push_back({kind, "action", How::pool, Refresh::never});
  }
  return cases;
}

// A payload that lets the kind reach its runner.
std::string payload_for(std::string_view kind) {
  if (kind == "backstage_pty") return R"({"ws_url":"ws://127.0.0.1:9/ws/pty","ticket":"t-1"})";
  if (kind == "poll_network_probes") {
    return R"({"probes":[{"id":1,"ip":"10.0.0.1","protocol":"tcp"}]})";
  }
  return R"({"marker":1})";
}

// The kinds written out here are exactly the table's, each found as its own row.
TEST(TaskDispatchTable, HoldsEveryKnownKindOnceAndNothingElse) {
  std::set<std::string_view> expected;
  for (const KindCase& c : expected_dispatch()) expected.insert(c.kind);
  std::multiset<std::string_view> known;
  for (const KnownTaskKind& row : known_task_kinds()) {
    known.insert(row.kind);
    EXPECT_EQ(find_task_kind(row.kind), &row) << row.kind;
  }
  EXPECT_EQ(known.size(), kKnownTaskKindCount);
  EXPECT_EQ(std::set<std::string_view>(known.begin(), known.end()), expected);
  for (std::string_view kind : expected) EXPECT_EQ(known.count(kind), 1u) << kind;
  EXPECT_EQ(expected_dispatch().size(), kKnownTaskKindCount);
}

TEST_F(TaskRoundTest, EveryKindReachesItsRunnerTheWayItShould) {
  std::uint64_t id = 1000;
  int background_runs = 0;
  for (const KindCase& expected : expected_dispatch()) {
    SCOPED_TRACE(std::string(expected.kind));
    for (bool runner_ok : {true, false}) {
      SCOPED_TRACE(runner_ok ? "runner ok" : "runner fails");
      recorder_.clear();
      recorder_.ok = runner_ok;
      recorder_.close_gate();
      const std::uint64_t task_id = ++id;
      const bool refresh = round({task(task_id, std::string(expected.kind), payload_for(expected.kind))});

      auto calls = recorder_.calls();
      if (expected.runner.empty()) {
        EXPECT_TRUE(calls.empty());
      } else {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].runner, expected.runner);
        EXPECT_EQ(calls[0].on_pool, expected.how == How::pool);
      }

      const auto results = posted();
      const bool round_posted = std::ranges::any_of(results, [&](const Posted& p) { return p.task_id == task_id; });
      if (expected.how == How::background) {
        // The round returned while the runner still waited at the gate, and left
        // the result to it.
        EXPECT_FALSE(round_posted);
        EXPECT_EQ(calls[0].task_id, task_id);
        recorder_.open_gate();
        EXPECT_TRUE(recorder_.wait_background_done(++background_runs));
      } else {
        EXPECT_TRUE(round_posted);
      }

      bool expected_refresh = false;
      if (expected.refresh == Refresh::always) expected_refresh = true;
      if (expected.refresh == Refresh::when_ok) expected_refresh = runner_ok;
      EXPECT_EQ(refresh, expected_refresh);
      recorder_.open_gate();
    }
  }
}

TEST_F(TaskRoundTest, ActionsGetTheKindAsNameAndTheSignedPayloadOnly) {
  trust::EnrollTask with_payload = task(1, "block_ip", R"({"ip":"10.1.2.3"})");
  // The unsigned copy must never reach a runner.
  with_payload.payload = json::Value{{"ip", "6.6.6.6"}};
  trust::EnrollTask empty_object = task(2, "flush_dns", " { } ");
  trust::EnrollTask null_payload = task(3, "run_script", "null");
  round({with_payload, empty_object, null_payload});

  auto calls = recorder_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "block_ip");
  EXPECT_EQ(calls[0].payload, json::Value({{"ip", "10.1.2.3"}}));
  EXPECT_EQ(calls[1].name, "flush_dns");
  EXPECT_FALSE(calls[1].payload.has_value());
  ASSERT_TRUE(calls[2].payload.has_value());
  EXPECT_TRUE(calls[2].payload->is_null());
  EXPECT_EQ(result_of(1).output, "runner message");
}

TEST_F(TaskRoundTest, IsolationGetsThePortalAddressAndItsDirection) {
  round({task(1, "isolate_network"), task(2, "unisolate_network")});
  auto calls = recorder_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "on");
  EXPECT_EQ(calls[1].name, "off");
  EXPECT_EQ(recorder_.last_isolation_base_, portal_.base_url());
}

TEST_F(TaskRoundTest, BlockingJobsThatEndWithoutAResultAnswerTheirOwnText) {
  recorder_.throw_in_blocking_ = true;
  const bool refresh = round({task(1, "isolate_network"), task(2, "service_action")});
  EXPECT_FALSE(refresh);
  EXPECT_EQ(result_of(1).output, "Ağ izolasyon işlemi tamamlanamadı.");
  EXPECT_FALSE(result_of(1).ok);
  EXPECT_EQ(result_of(2).output, "Görev çalıştırılamadı.");
  EXPECT_FALSE(result_of(2).ok);
}

TEST_F(TaskRoundTest, ImmediateKindsAnswerWithTheirFixedTexts) {
  const bool refresh = round({task(1, "check_update_now"), task(2, "collect_inventory"),
                              task(3, "sca_audit")});
  EXPECT_TRUE(refresh);
  EXPECT_TRUE(result_of(1).ok);
  EXPECT_EQ(result_of(1).output, "Güncelleme kontrolü tetiklendi; yeni sürüm varsa arka planda indirilecek.");
  for (std::uint64_t id : {2, 3}) {
    EXPECT_TRUE(result_of(id).ok);
    EXPECT_EQ(result_of(id).output,
              "Envanter, CIS/SCA güvenlik denetimi ve donanım bilgisi yenileniyor.");
  }
}

TEST_F(TaskRoundTest, InstallsGetTheClientAndTheSignedPayload) {
  round({task(1, "install_catalog_app", R"({"installer_type":"pkg"})"), task(2, "install_msi_url", "{}")});
  auto calls = recorder_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "client");
  EXPECT_EQ(calls[0].payload, json::Value({{"installer_type", "pkg"}}));
  EXPECT_FALSE(calls[1].payload.has_value());
}

// ---------------------------------------------------------------------------
// The checks, in order, and what the replay store keeps

TEST_F(TaskRoundTest, NoTasksPostNothingAndAskForNothing) {
  EXPECT_FALSE(round({}));
  EXPECT_TRUE(posted().empty());
}

TEST_F(TaskRoundTest, AnUnknownKindIsRefusedBeforeAnySignatureWorkAndNotRecorded) {
  trust::EnrollTask wrong_case = task(5, "Collect_Inventory");
  trust::EnrollTask unsigned_unknown;
  unsigned_unknown.id = 6;
  unsigned_unknown.kind = "format_disk";
  round({wrong_case, unsigned_unknown});
  EXPECT_EQ(result_of(5).output, "Desteklenmeyen görev türü reddedildi.");
  EXPECT_FALSE(result_of(5).ok);
  EXPECT_EQ(result_of(6).output, "Desteklenmeyen görev türü reddedildi.");

  // Not recorded: the same id with a known kind is accepted.
  EXPECT_TRUE(round({task(5, "collect_inventory")}));
  EXPECT_TRUE(posted().back().ok);
}

TEST_F(TaskRoundTest, SignatureRefusalsCarryTheReason) {
  trust::EnrollTask unsigned_task;
  unsigned_task.id = 1;
  unsigned_task.kind = "collect_inventory";
  unsigned_task.payload = json::Value::object();

  trust::EnrollTask expired = test::signed_task(kTaskDevice, 2, "collect_inventory", "{}", kTaskNow - 301);
  trust::EnrollTask far_ahead = test::signed_task(kTaskDevice, 3, "collect_inventory", "{}", kTaskNow + 86701);
  trust::EnrollTask other_kid = task(4, "collect_inventory");
  other_kid.kid = "t9";
  test::sign_task(other_kid, kTaskDevice);
  trust::EnrollTask other_device = test::signed_task("987654321", 5, "collect_inventory", "{}", kTaskNow + 60);
  trust::EnrollTask bad_payload = task(6, "collect_inventory", "{} x");

  EXPECT_FALSE(round({unsigned_task, expired, far_ahead, other_kid, other_device, bad_payload}));
  EXPECT_EQ(result_of(1).output, refused("imzasız görev"));
  EXPECT_EQ(result_of(2).output, refused("görevin süresi dolmuş"));
  EXPECT_EQ(result_of(3).output, refused("görev geçerlilik süresi geçersiz"));
  EXPECT_EQ(result_of(4).output, refused("görev anahtarı geçersiz veya iptal edilmiş"));
  EXPECT_EQ(result_of(5).output, refused("imza doğrulanamadı"));
  EXPECT_EQ(result_of(6).output, refused("yük çözülemedi"));
  for (const auto& p : posted()) EXPECT_FALSE(p.ok);

  // None of them was recorded: correctly signed, the same ids run.
  std::vector<trust::EnrollTask> resent;
  for (std::uint64_t id = 1; id <= 6; ++id) resent.push_back(task(id, "collect_inventory"));
  EXPECT_TRUE(round(resent));
  for (std::uint64_t id = 1; id <= 6; ++id) EXPECT_TRUE(posted()[5 + id].ok) << id;
}

TEST_F(TaskRoundTest, AnEmptyRingRefusesEveryTask) {
  ring_.entries.clear();
  round({task(1, "collect_inventory")});
  EXPECT_EQ(result_of(1).output, refused("etkin görev doğrulama anahtarı yok"));
}

TEST_F(TaskRoundTest, WithoutKidEveryKeyIsTriedInRingOrder) {
  const Ed25519Seed third = test::test_seed("third");
  ring_.entries = {ring_entry("a", test::test_seed("first")), ring_entry("b", test::test_seed("second")),
                   ring_entry("c", third)};
  trust::EnrollTask by_third = test::signed_task(kTaskDevice, 1, "collect_inventory", "{}", kTaskNow + 60, third);
  by_third.kid.reset();
  EXPECT_TRUE(round({by_third}));
  EXPECT_TRUE(result_of(1).ok);

  // An expired task stops at the first key with its own reason.
  trust::EnrollTask expired = test::signed_task(kTaskDevice, 2, "collect_inventory", "{}", kTaskNow - 400, third);
  expired.kid.reset();
  round({expired});
  EXPECT_EQ(result_of(2).output, refused("görevin süresi dolmuş"));

  // Signed by no key of the ring.
  trust::EnrollTask stranger = test::signed_task(kTaskDevice, 3, "collect_inventory", "{}", kTaskNow + 60,
                                          test::test_seed("stranger"));
  stranger.kid.reset();
  round({stranger});
  EXPECT_EQ(result_of(3).output, refused("imza doğrulanamadı"));
}

TEST_F(TaskRoundTest, AKidThatNamesNoRingEntryIsRefusedEvenWhenAnotherKeyWouldVerify) {
  trust::EnrollTask task_with_kid = task(1, "collect_inventory");
  task_with_kid.kid = "t2";
  round({task_with_kid});
  EXPECT_EQ(result_of(1).output, refused("görev anahtarı geçersiz veya iptal edilmiş"));
}

TEST_F(TaskRoundTest, TheSameIdTwiceInOneReplyRunsOnce) {
  round({task(7, "flush_dns"), task(7, "flush_dns")});
  auto results = posted();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].output, "runner message");
  EXPECT_EQ(results[1].output, "Görev daha önce yürütüldü (tekrar yürütme engellendi).");
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(recorder_.calls().size(), 1u);
}

TEST_F(TaskRoundTest, AReplayIsRefusedAfterARestartFromTheStoredFile) {
  round({task(8, "flush_dns")});
  // A restarted agent starts with an empty store in memory and reads the file.
  store_ = std::make_unique<trust::SeenTaskStore>();
  round({task(8, "flush_dns")});
  auto results = posted();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].output, "Görev daha önce yürütüldü (tekrar yürütme engellendi).");
  EXPECT_EQ(recorder_.calls().size(), 1u);
  EXPECT_EQ(trust::load_seen_tasks(config_.path()), (trust::SeenTaskList{{8, kTaskNow + 600}}));
}

TEST_F(TaskRoundTest, AKindRefusedByTheModeStaysRecorded) {
  EXPECT_FALSE(round({task(9, "kill_process", R"({"pid":42})")}, AgentMode::siem));
  EXPECT_EQ(result_of(9).output, "Görev reddedildi: ajan siem modunda.");
  EXPECT_TRUE(recorder_.calls().empty());

  round({task(10, "run_script")}, AgentMode::siem_active);
  EXPECT_EQ(result_of(10).output, "Görev reddedildi: ajan siem-active modunda.");

  // The mode changes; the same task sent again is a replay.
  round({task(9, "kill_process", R"({"pid":42})")}, AgentMode::full);
  EXPECT_EQ(posted().back().output, "Görev daha önce yürütüldü (tekrar yürütme engellendi).");
  EXPECT_TRUE(recorder_.calls().empty());
}

TEST_F(TaskRoundTest, InventoryIsAllowedInSiemModeAndAsksForAFullReport) {
  EXPECT_TRUE(round({task(11, "collect_inventory")}, AgentMode::siem));
  EXPECT_TRUE(result_of(11).ok);
  EXPECT_EQ(result_of(11).output, "Envanter, CIS/SCA güvenlik denetimi ve donanım bilgisi yenileniyor.");
}

TEST_F(TaskRoundTest, AClockBefore1970CountsAsZero) {
  now_ = 0;
  trust::EnrollTask ahead = test::signed_task(kTaskDevice, 12, "collect_inventory", "{}", 86701);
  round({ahead});
  EXPECT_EQ(result_of(12).output, refused("görev geçerlilik süresi geçersiz"));
}

TEST_F(TaskRoundTest, OneRefusalDoesNotStopTheRound) {
  trust::EnrollTask unknown = task(1, "nope");
  const bool refresh = round({unknown, task(2, "collect_inventory"), task(3, "flush_dns")});
  EXPECT_TRUE(refresh);
  auto results = posted();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].task_id, 1u);
  EXPECT_EQ(results[1].task_id, 2u);
  EXPECT_EQ(results[2].task_id, 3u);
}

// ---------------------------------------------------------------------------
// Results

TEST_F(TaskRoundTest, ResultsAreSignedPostsToTheTaskResultAddress) {
  round({task(1, "flush_dns"), task(2, "nope")});
  for (const auto& p : posted()) {
    EXPECT_TRUE(p.check.ok) << p.check.problem;
    EXPECT_TRUE(p.check.is_signed);
    std::vector<std::string> keys;
    for (auto it = p.body.begin(); it != p.body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_pubkey", "auth_sig", "auth_ts", "device_id",
                                              "key", "ok", "output", "task_id"}));
    EXPECT_EQ(p.body["key"], kTaskKey);
    EXPECT_EQ(p.body["device_id"], kTaskDevice);
  }
}

TEST_F(TaskRoundTest, WithoutAHostKeyAResultCarriesExactlyFiveKeys) {
  round({task(1, "flush_dns")}, AgentMode::full, nullptr);
  auto p = result_of(1);
  EXPECT_FALSE(p.check.is_signed);
  EXPECT_TRUE(p.check.ok) << p.check.problem;
  std::vector<std::string> keys;
  for (auto it = p.body.begin(); it != p.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "key", "ok", "output", "task_id"}));
}

TEST_F(TaskRoundTest, OutputsAreCutAtFourThousandCharactersNotBytes) {
  recorder_.message = std::string(10000, 'a');
  round({task(1, "flush_dns")});
  EXPECT_EQ(result_of(1).output, std::string(4000, 'a'));

  std::string turkish;
  for (int i = 0; i < 4000; ++i) turkish += "ş";
  recorder_.message = turkish + "ğ";
  round({task(2, "flush_dns")});
  EXPECT_EQ(result_of(2).output, turkish);
}

TEST_F(TaskRoundTest, APortalThatFailsTheResultPostChangesNothing) {
  portal_.set_default(std::string(trust::kTaskResultPath), test::TestHttpResponse{500, {}, "boom"});
  EXPECT_TRUE(round({task(1, "collect_inventory"), task(2, "flush_dns")}));
  EXPECT_EQ(posted().size(), 2u);
  EXPECT_EQ(recorder_.calls().size(), 1u);
}

// ---------------------------------------------------------------------------
// Network probes

TEST_F(TaskRoundTest, ProbesGoToThePassAndTheAnswerSaysWhetherThePortalGotThem) {
  const std::string payload =
      R"({"probes":[{"id":1,"ip":"10.0.0.1","protocol":"snmp_v2c","community":"c"},)"
      R"({"id":2,"ip":"10.0.0.2","port":22,"protocol":"tcp"}]})";
  EXPECT_FALSE(round({task(1, "poll_network_probes", payload)}));
  EXPECT_TRUE(result_of(1).ok);
  EXPECT_EQ(result_of(1).output, "2 ağ probu yoklandı ve portala raporlandı.");
  ASSERT_EQ(recorder_.uploaded_probes_.size(), 2u);
  EXPECT_EQ(recorder_.uploaded_probes_[1].port, 22);
  EXPECT_TRUE(recorder_.probe_upload_had_all_);
  EXPECT_EQ(recorder_.probe_upload_host_key_, test::test_host_key());

  // An upload the portal did not take is not reported as done.
  recorder_.probe_upload_reported_ = false;
  round({task(2, "poll_network_probes", payload)});
  EXPECT_FALSE(result_of(2).ok);
  EXPECT_EQ(result_of(2).output, "2 ağ probu yoklandı ancak sonuçlar portala iletilemedi.");
}

TEST_F(TaskRoundTest, AProbeTaskReportsWhatThePortalAnsweredToTheRealUpload) {
  recorder_.real_probe_upload_ = true;
  // Blocked targets: each check ends at the guard, so no device is needed.
  const std::string payload =
      R"({"probes":[{"id":1,"ip":"169.254.169.254","protocol":"snmp_v2c"},)"
      R"({"id":2,"ip":"fe80::1","protocol":"tcp"}]})";
  round({task(1, "poll_network_probes", payload)});
  EXPECT_TRUE(result_of(1).ok);
  EXPECT_EQ(result_of(1).output, "2 ağ probu yoklandı ve portala raporlandı.");
  auto uploads = portal_.requests_to(kProbeResultPath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].check.ok) << uploads[0].check.problem;
  EXPECT_TRUE(uploads[0].check.is_signed);
  EXPECT_EQ((*uploads[0].json)["probes"].size(), 2u);

  portal_.set_default(std::string(kProbeResultPath), test::TestHttpResponse{503, {}, "busy"});
  round({task(2, "poll_network_probes", payload)});
  EXPECT_FALSE(result_of(2).ok);
  EXPECT_EQ(result_of(2).output, "2 ağ probu yoklandı ancak sonuçlar portala iletilemedi.");
}

TEST_F(TaskRoundTest, AMissingOrEmptyProbeListIsRefused) {
  trust::EnrollTask unsigned_payload_only = task(4, "poll_network_probes", "{}");
  unsigned_payload_only.payload = json::parse(R"({"probes":[{"id":1,"ip":"x","protocol":"tcp"}]})").value();
  round({task(1, "poll_network_probes", R"({"probes":[]})"), task(2, "poll_network_probes", R"({"other":1})"),
         task(3, "poll_network_probes", R"({"probes":[{"id":1}]})"), unsigned_payload_only,
         task(5, "poll_network_probes", "[1,2]")});
  for (std::uint64_t id = 1; id <= 5; ++id) {
    EXPECT_FALSE(result_of(id).ok) << id;
    EXPECT_EQ(result_of(id).output, "Yoklanacak ağ probu yükü eksik veya geçersiz.") << id;
  }
  EXPECT_TRUE(recorder_.calls().empty());
}

// ---------------------------------------------------------------------------
// Background runners

TEST_F(TaskRoundTest, BackgroundRunnersGetTheirCopiesAndTheSharedSlots) {
  recorder_.close_gate();
  round({task(1, "show_notice", R"({"body":"hi"})"), task(2, "backstage_file_download", R"({"path":"/a"})"),
         task(3, "backstage_file_upload")});
  auto calls = recorder_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].payload, json::Value({{"body", "hi"}}));
  EXPECT_EQ(calls[1].name, "download");
  EXPECT_EQ(calls[2].name, "upload");
  EXPECT_FALSE(calls[2].payload.has_value());
  EXPECT_EQ(recorder_.notice_slots_, slots_.notices);
  EXPECT_EQ(recorder_.transfer_slots_, slots_.file_transfers);
  EXPECT_EQ(recorder_.transfer_base_, portal_.base_url());
  EXPECT_EQ(recorder_.transfer_result_url_, portal_.url(trust::kTaskResultPath));
  EXPECT_TRUE(posted().empty());
  recorder_.open_gate();
  EXPECT_TRUE(recorder_.wait_background_done(3));
}

TEST_F(TaskRoundTest, AHuntLeavesTheRoundAtOnceWithItsKindAndSignedPayload) {
  recorder_.close_gate();
  trust::EnrollTask hunt = task(7, "ioc_hunt", R"({"ioc_type":"yara_pattern","ioc_value":"x"})");
  // The unsigned copy must never reach the runner.
  hunt.payload = json::Value{{"ioc_value", "other"}};
  round({hunt, task(8, "flush_dns")});
  auto calls = recorder_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].runner, "background");
  EXPECT_EQ(calls[0].name, "ioc_hunt");
  EXPECT_EQ(calls[0].task_id, 7u);
  EXPECT_EQ(calls[0].payload, json::Value({{"ioc_type", "yara_pattern"}, {"ioc_value", "x"}}));
  EXPECT_EQ(recorder_.background_slots_, slots_.background_actions);
  // The task after the hunt was answered while the hunt still waited at the gate.
  EXPECT_EQ(calls[1].name, "flush_dns");
  const auto results = posted();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].task_id, 8u);
  recorder_.open_gate();
  EXPECT_TRUE(recorder_.wait_background_done(1));
}

TEST_F(TaskRoundTest, TheThirdLiveShellSessionIsRefused) {
  recorder_.close_gate();
  const std::string payload = R"({"ws_url":" ws://127.0.0.1:9/ws/pty?x=1 ","ticket":"t","cols":70000,"rows":-5})";
  round({task(1, "backstage_pty", payload), task(2, "backstage_pty", payload),
         task(3, "backstage_pty", payload)});
  EXPECT_EQ(recorder_.calls().size(), 2u);
  EXPECT_EQ(result_of(3).output, "En fazla 2 eşzamanlı canlı terminal oturumu açılabilir.");
  EXPECT_FALSE(result_of(3).ok);
  EXPECT_EQ(posted().size(), 1u);
  ASSERT_EQ(recorder_.pty_requests_.size(), 2u);
  EXPECT_EQ(recorder_.pty_requests_[0].ws_url, "ws://127.0.0.1:9/ws/pty?x=1");
  EXPECT_EQ(recorder_.pty_requests_[0].cols, 4464);
  EXPECT_EQ(recorder_.pty_requests_[0].rows, 30);

  // The slots come back when the sessions end.
  recorder_.open_gate();
  EXPECT_TRUE(recorder_.wait_background_done(2));
  ASSERT_TRUE(test::eventually([&] { return slots_.pty_sessions->available() >= 2; }, 1s, 10ms));
  EXPECT_EQ(slots_.pty_sessions->available(), 2u);
}

TEST_F(TaskRoundTest, ABadRelayAddressOrBlankTicketIsRefusedWithoutTakingASlot) {
  round({task(1, "backstage_pty", R"({"ws_url":"ws://127.0.0.1:9/ws/pty","ticket":"  "})"),
         task(2, "backstage_pty", R"({"ws_url":"wss://127.0.0.1:9/ws/pty/x","ticket":"t"})"),
         task(3, "backstage_pty", R"({"ws_url":"http://127.0.0.1:9/ws/pty","ticket":"t"})"),
         task(4, "backstage_pty")});
  for (std::uint64_t id = 1; id <= 4; ++id) {
    EXPECT_EQ(result_of(id).output, "Geçersiz PTY röle URL'si veya bileti.") << id;
  }
  EXPECT_EQ(slots_.pty_sessions->available(), 2u);
  EXPECT_TRUE(recorder_.calls().empty());
}

}  // namespace
}  // namespace tarvexo::portal
