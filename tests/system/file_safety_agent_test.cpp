// File-touching tasks through the whole agent, in a private namespace over an
// overlaid /etc: spellings of system paths that a text compare would miss are
// refused, a restore that cannot complete leaves the file it would replace whole,
// temporary files of killed writers go at the next start, and a stored copy with a
// second name is not restored through it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "detection/quarantine_store.hpp"
#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "foundation/unix_time.hpp"
#include "portal/check_in.hpp"
#include "trust/task_result.hpp"
#include "support/agent_process.hpp"
#include "support/fake_portal.hpp"
#include "support/private_system_dirs.hpp"
#include "support/signed_records.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kFilePoll = 50ms;
constexpr std::string_view kTransferToken = "transfer-token-0123456789";
const fs::path kStore = "/etc/tarvexo/quarantine";

struct TaskAnswer {
  bool ok = false;
  std::string output;
};

// The answers the portal got, by task id.
std::map<std::uint64_t, TaskAnswer> task_answers(const test::FakePortal& portal) {
  std::map<std::uint64_t, TaskAnswer> answers;
  for (const auto& request : portal.requests_to(trust::kTaskResultPath)) {
    const json::Value body = request.json.value_or(json::Value::object());
    answers[body.value("task_id", std::uint64_t{0})] = {body.value("ok", false), body.value("output", std::string())};
  }
  return answers;
}

// An enrolled agent in full mode that talks to a fake portal; `run` hands it the
// tasks in one check-in reply and waits for every answer.
class EnrolledAgent {
 public:
  explicit EnrolledAgent(const test::PrivateSystemDirs& dirs) : dirs_(dirs) {
    env_ = test::agent_environment(dirs.home());
    env_.push_back("TARVEXO_PORTAL=" + portal_.base_url());
    auto enrolled = test::run_agent({"--once", "--mode", "full", "--enroll", std::string(test::kEnrollKey)}, env_, dirs.scratch());
    EXPECT_EQ(enrolled.status, 0) << enrolled.standard_error;
    device_ = test::stored_machine_settings().value("siem_device_id", std::string());
    EXPECT_EQ(device_.size(), 9u);
    portal_.set_default(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply());
  }

  test::FakePortal& portal() { return portal_; }

  trust::EnrollTask task(std::string kind, const json::Value& payload) {
    return test::signed_task(device_, ++last_id_, std::move(kind), json::dump_compact(payload),
                             unix_time_now_secs() + 3600);
  }

  // Starts the daemon (once), hands it the tasks and answers what it said to each.
  std::map<std::uint64_t, TaskAnswer> run(const std::vector<trust::EnrollTask>& tasks) {
    if (!daemon_) daemon_.emplace(std::vector<std::string>{}, env_, dirs_.scratch());
    const std::size_t before = task_answers(portal_).size();
    portal_.script(std::string(portal::kEnrollPath), test::FakePortal::fast_poll_reply(tasks));
    EXPECT_TRUE(test::eventually([&] { return task_answers(portal_).size() >= before + tasks.size(); }, 60s, kFilePoll))
        << daemon_->standard_error();
    return task_answers(portal_);
  }

  ~EnrolledAgent() {
    if (!daemon_) return;
    daemon_->send_signal(SIGTERM);
    EXPECT_EQ(daemon_->wait_for_exit(20s), 0) << daemon_->standard_error();
  }

 private:
  const test::PrivateSystemDirs& dirs_;
  test::FakePortal portal_{test::FakePortal::Transport::http};
  std::vector<std::string> env_;
  std::string device_;
  std::uint64_t last_id_ = 100;
  std::optional<test::AgentProcess> daemon_;
};

TEST(AgentFileSafety, SpellingsOfSystemPathsAreRefusedForDeleteAndUpload) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  // As launchd starts it: relative paths would resolve against "/".
  ASSERT_EQ(::chdir("/"), 0);
  const std::map<fs::path, std::string> system_files = {
      {"/etc/hosts", "127.0.0.1 localhost\n"}, {"/etc/hostname", "probe-host\n"}, {"/etc/issue", "probe issue\n"}};
  for (const auto& [path, text] : system_files) test::write_text_file(path, text);
  fs::create_directories("/etc/cron.d");

  EnrolledAgent agent(dirs);
  const std::string bytes = "* * * * * root /tmp/x\n";
  agent.portal().set_default("/files/probe", test::TestHttpResponse{200, {}, bytes});
  const auto upload = [&](const std::string& path) {
    return agent.task("backstage_file_upload", json::Value{{"path", path},
                                                           {"download_url", agent.portal().url("/files/probe")},
                                                           {"token", kTransferToken},
                                                           {"transfer_id", 7},
                                                           {"expected_sha256", sha256_hex(bytes)}});
  };
  const auto remove = [&](const std::string& path) {
    return agent.task("backstage_file_delete", json::Value{{"path", path}});
  };
  test::write_text_file("/var/tmp/probe-delete", "gone\n");

  struct Case {
    trust::EnrollTask task;
    bool ok;
    std::string output;  // empty: not compared
  };
  const std::string critical_delete = "Kritik işletim sistemi veya Tarvexo sistem dosyası silinemez.";
  const std::string unsafe_delete = "Geçersiz veya güvensiz dosya yolu.";
  const std::string refused_upload = "Hedef dosya yolu geçersiz veya korunan konumda.";
  const std::vector<Case> cases = {
      {remove("//etc/hosts"), false, critical_delete},
      {remove("/./etc/hostname"), false, critical_delete},
      {remove("etc/issue"), false, unsafe_delete},
      {upload("//etc/cron.d/probe-a"), false, refused_upload},
      {upload("/./etc/cron.d/probe-b"), false, refused_upload},
      {upload("etc/cron.d/probe-c"), false, refused_upload},
      // The same tasks do their work where nothing guards the path.
      {remove("/var/tmp/probe-delete"), true, ""},
      {upload("/var/tmp/probe-upload"), true, ""},
  };
  std::vector<trust::EnrollTask> tasks;
  for (const Case& c : cases) tasks.push_back(c.task);
  const auto answers = agent.run(tasks);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.task.kind + " " + c.task.payload_json.value_or(""));
    ASSERT_TRUE(answers.contains(c.task.id));
    const TaskAnswer& answer = answers.at(c.task.id);
    EXPECT_EQ(answer.ok, c.ok) << answer.output;
    if (!c.output.empty()) EXPECT_EQ(answer.output, c.output);
  }
  for (const auto& [path, text] : system_files) EXPECT_EQ(test::read_text_file(path), text) << path;
  EXPECT_TRUE(test::names_containing("/etc/cron.d", "probe-").empty());
  EXPECT_FALSE(fs::exists("/var/tmp/probe-delete"));
  EXPECT_EQ(test::read_text_file("/var/tmp/probe-upload"), bytes);
}

// A small volume of its own: the stored copy cannot be renamed onto it (another
// volume) and its copy does not fit, so the restore fails at the step the issue
// names, every time.
TEST(AgentFileSafety, ARestoreThatCannotCompleteLeavesTheOldFileAndTheStoredCopy) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  const fs::path volume = dirs.scratch() / "small-volume";
  fs::create_directories(volume);
  ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0) << std::strerror(errno);
  const fs::path target = volume / "report.bin";
  const std::string quarantined(100000, 'q');
  test::write_text_file(target, quarantined);

  EnrolledAgent agent(dirs);
  const trust::EnrollTask quarantine = agent.task("quarantine_file", json::Value{{"path", target.string()}});
  auto answers = agent.run({quarantine});
  ASSERT_TRUE(answers.at(quarantine.id).ok) << answers.at(quarantine.id).output;
  const std::string digest = sha256_hex(quarantined);
  const fs::path stored = kStore / (digest + ".qbin");
  ASSERT_TRUE(fs::exists(stored));
  ASSERT_FALSE(fs::exists(target));

  // Meanwhile a new file took the old one's place, and the volume filled up.
  const std::string replacement(100000, 'n');
  test::write_text_file(target, replacement);
  test::write_text_file(volume / "filler", std::string(100000, 'f'));

  const trust::EnrollTask restore = agent.task("restore_quarantine", json::Value{{"sha256", digest}});
  answers = agent.run({restore});
  EXPECT_FALSE(answers.at(restore.id).ok);
  EXPECT_EQ(test::read_text_file(target), replacement);
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_EQ(fs::file_size(stored), quarantined.size());
  EXPECT_TRUE(fs::exists(kStore / (digest + ".json")));
  EXPECT_EQ(test::names_containing(volume, ".restore-"), std::vector<std::string>{});

  // With room again the same restore goes through.
  fs::remove(volume / "filler");
  const trust::EnrollTask again = agent.task("restore_quarantine", json::Value{{"sha256", digest}});
  answers = agent.run({again});
  EXPECT_TRUE(answers.at(again.id).ok) << answers.at(again.id).output;
  EXPECT_EQ(test::read_text_file(target), quarantined);
  EXPECT_FALSE(fs::exists(stored));
}

// The pid of a process that has ended.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(AgentFileSafety, TemporaryFilesOfKilledWritersGoAtStartAndLiveOnesStay) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  const std::string dead = std::to_string(ended_pid());
  const std::string live = std::to_string(::getpid());
  const std::string digest(64, 'a');
  const fs::path stale[] = {kStore / (digest + ".qbin.tmp." + dead), fs::path("/etc/tarvexo/siem-state.tmp." + dead)};
  const fs::path kept[] = {kStore / (digest + ".qbin.tmp." + live), fs::path("/etc/tarvexo/siem-state.tmp." + live)};
  for (const auto& path : stale) test::write_text_file(path, "half written");
  for (const auto& path : kept) test::write_text_file(path, "being written");
  // A link with a dead writer's name is not followed to what it names.
  test::write_text_file(dirs.scratch() / "elsewhere", "elsewhere");
  fs::create_symlink(dirs.scratch() / "elsewhere", kStore / (digest + ".qbin.tmp.999999999"));

  auto run = test::run_agent({"--once"}, test::agent_environment(dirs.home()), dirs.scratch());
  ASSERT_EQ(run.status, 0) << run.standard_error;
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(test::read_text_file(dirs.scratch() / "elsewhere"), "elsewhere");
}

TEST(AgentFileSafety, AStoredCopyWithASecondNameIsNotRestored) {
  TARVEXO_IN_PRIVATE_SYSTEM(dirs);
  EnrolledAgent agent(dirs);
  // A file of the store's volume that must keep its mode and stay where it is.
  const fs::path other = "/etc/tarvexo/other-file";
  test::write_text_file(other, "secret\n");
  fs::permissions(other, fs::perms(0640));
  const std::string digest = sha256_hex("secret\n");
  fs::create_directories(kStore);
  fs::create_hard_link(other, kStore / (digest + ".qbin"));
  const fs::path target = "/var/tmp/restored-copy";
  const detection::QuarantineRecord record{.original_path = target.string(), .sha256 = digest, .size = 7};
  test::write_text_file(kStore / (digest + ".json"), json::write_compact(record));

  const trust::EnrollTask restore = agent.task("restore_quarantine", json::Value{{"sha256", digest}});
  const auto answers = agent.run({restore});
  EXPECT_FALSE(answers.at(restore.id).ok);
  EXPECT_EQ(answers.at(restore.id).output,
            "Karantina dosyası tek bağlantılı normal bir dosya değil; geri yükleme reddedildi.");
  EXPECT_EQ(test::file_mode(other), 0640u);
  EXPECT_EQ(test::read_text_file(other), "secret\n");
  EXPECT_EQ(fs::hard_link_count(other), 2u);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace tarvexo
