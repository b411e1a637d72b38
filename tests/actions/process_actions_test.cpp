// The process list's rows and ranking over injected tables, a real scan, killing the
// test's own children (never anything else), and the service list from a fake
// `systemctl`.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "actions/process_actions.hpp"
#include "foundation/json.hpp"
#include "support/fake_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tarvexo::actions {
namespace {

namespace fs = std::filesystem;

ProcessRow row(std::uint32_t pid, double cpu, std::uint64_t mem, std::uint32_t disk) {
  return ProcessRow{.pid = pid, .name = "p" + std::to_string(pid), .mem_mb = mem, .cpu_pct = cpu, .disk_kb_s = disk};
}

std::vector<std::uint32_t> pids(const std::vector<ProcessRow>& rows) {
  std::vector<std::uint32_t> out;
  for (const auto& r : rows) out.push_back(r.pid);
  return out;
}

TEST(ProcessRanking, KeepsFortyOfAHundredWithTheBusiestTheDiskHeavyAndTheLargest) {
  std::vector<ProcessRow> rows;
  for (std::uint32_t pid = 100; pid < 200; ++pid) rows.push_back(row(pid, (pid - 100) / 10.0, pid, 0));
  rows.push_back(row(7, 0, 0, 900000));  // idle and small, but the heaviest disk user

  const std::vector<ProcessRow> ranked = rank_process_rows(rows);

  ASSERT_EQ(ranked.size(), kMaxListedProcesses);
  EXPECT_EQ(ranked.front().pid, 199u);
  EXPECT_NE(std::ranges::find(ranked, 7u, &ProcessRow::pid), ranked.end());
  // 15 by CPU (199..185); the first 10 by disk are 7 and, at 0 each, 100..108; then
  // by memory 184..170 fill 40. Pid 7 has as little CPU as 100 and less memory.
  EXPECT_EQ(ranked[29].pid, 170u);
  EXPECT_EQ(ranked[38].pid, 100u);
  EXPECT_EQ(ranked.back().pid, 7u);
  const std::vector<std::uint32_t> ranked_pids = pids(ranked);
  const std::set<std::uint32_t> distinct(ranked_pids.begin(), ranked_pids.end());
  EXPECT_EQ(distinct.size(), ranked.size());
}

TEST(ProcessRanking, AnIdleTableIsOrderedByMemoryAndASmallOneIsKeptWhole) {
  const std::vector<ProcessRow> idle{row(1, 0, 5, 0), row(2, 0, 50, 0), row(3, 0, 20, 0), row(4, NAN, 90, 0)};
  EXPECT_EQ(pids(rank_process_rows(idle)), (std::vector<std::uint32_t>{2, 3, 1, 4}));

  std::vector<ProcessRow> twelve;
  for (std::uint32_t pid = 1; pid <= 12; ++pid) twelve.push_back(row(pid, 0, pid, pid));
  EXPECT_EQ(rank_process_rows(twelve).size(), 12u);
}

TEST(ProcessRanking, RowsShareCpuOverProcessorsRoundAndSaturate) {
  platform::ProcessInfo busy;
  busy.pid = 9;
  busy.name = "short";
  busy.exe = fs::path("/usr/bin/busy-tool");
  busy.cpu_pct = 250;
  busy.rss_bytes = 3 * 1024 * 1024 + 5;
  busy.read_bytes = 512000;
  busy.written_bytes = 512000;
  const ProcessRow shared = process_row(busy, 2, 1000);
  EXPECT_EQ(shared.name, "busy-tool");
  EXPECT_EQ(shared.cpu_pct, 100.0);
  EXPECT_EQ(shared.mem_mb, 3u);
  EXPECT_EQ(shared.disk_kb_s, 1000u);

  busy.cpu_pct = 0.25;
  EXPECT_EQ(process_row(busy, 1, 1000).cpu_pct, 0.3) << "halves away from zero";
  busy.cpu_pct = 0.7;
  EXPECT_EQ(process_row(busy, 0, 1000).cpu_pct, 0.7) << "no processors counts as one";
  busy.read_bytes = UINT64_MAX;
  EXPECT_EQ(process_row(busy, 1, 1).disk_kb_s, UINT32_MAX);

  const ActionResult reply = process_list_reply({row(5, NAN, 1, 2)});
  EXPECT_EQ(reply, (ActionResult{true, R"([{"cpu_pct":null,"disk_kb_s":2,"mem_mb":1,"name":"p5","pid":5}])"}));
}

// A child of this test: the only processes the kill tests signal.
class Child {
 public:
  explicit Child(const fs::path& program, const char* arg0 = "sleep") {
    char* argv[] = {const_cast<char*>(arg0), const_cast<char*>("30"), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Child() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
};

fs::path sleep_program() { return fs::exists("/usr/bin/sleep") ? fs::path("/usr/bin/sleep") : fs::path("/bin/sleep"); }

TEST(ProcessList, ARealScanFindsTheTestsOwnChild) {
  Child child(sleep_program());
  const std::vector<ProcessRow> rows = sample_process_rows();
  const auto found = std::ranges::find(rows, child.pid(), &ProcessRow::pid);
  ASSERT_NE(found, rows.end());
  EXPECT_EQ(found->name, "sleep");

  const ActionResult listed = list_processes_action();
  ASSERT_TRUE(listed.ok);
  const auto list = json::parse(listed.message);
  ASSERT_TRUE(list && list->is_array());
  EXPECT_GT(list->size(), 0u);
  EXPECT_LE(list->size(), kMaxListedProcesses);
}

TEST(KillProcess, KillsTheTestsOwnChild) {
  Child child(sleep_program());
  EXPECT_EQ(kill_process_action(json::Value{{"pid", child.pid()}}),
            (ActionResult{true, "sleep (" + std::to_string(child.pid()) + ") sonlandırıldı."}));
  const int status = child.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(KillProcess, TheSignalGoesToTheProcessLookedUpOrToNone) {
  // Ended and collected between the look-up and the signal: its pid is free for the
  // next process, and the kill must reach none.
  Child ended(sleep_program());
  const std::uint32_t pid = ended.pid();
  EXPECT_EQ(kill_process_by_pid(pid,
                                [&] {
                                  ::kill(static_cast<pid_t>(pid), SIGTERM);
                                  ended.wait();
                                }),
            refused("sleep (" + std::to_string(pid) + ") sonlandırılamadı (yetki yetersiz)."));

  // One that still runs at the signal is the one killed.
  Child running(sleep_program());
  bool stepped = false;
  EXPECT_TRUE(kill_process_by_pid(running.pid(), [&] { stepped = true; }).ok);
  EXPECT_TRUE(stepped);
  const int status = running.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(KillProcess, RefusesProtectedNamesInTheSpellingTheSystemReports) {
  test::TempDir dir("procs-");
  fs::copy_file(sleep_program(), dir / "SYSTEMD");
  Child child(dir / "SYSTEMD", "SYSTEMD");
  EXPECT_EQ(kill_process_by_pid(child.pid()),
            refused("Kritik sistem süreci (SYSTEMD) güvenlik amacıyla sonlandırılamaz."));
  EXPECT_EQ(::waitpid(static_cast<pid_t>(child.pid()), nullptr, WNOHANG), 0) << "still running";
}

TEST(KillProcess, RefusesSystemPidsItselfAndInvalidPayloadsAndFindsNoExitedPid) {
  for (const std::uint32_t pid : {1u, 4u, static_cast<std::uint32_t>(::getpid())}) {
    EXPECT_EQ(kill_process_by_pid(pid), refused("Sistem işlemi sonlandırılamaz.")) << pid;
  }
  const std::string missing = "Geçerli bir süreç kimliği (PID) belirtilmedi.";
  for (const json::Value& pid : {json::Value(0), json::Value(-1), json::Value(3.5), json::Value(4294967296u),
                                 json::Value("12")}) {
    EXPECT_EQ(kill_process_action(json::Value{{"pid", pid}}), refused(missing)) << pid.dump();
  }
  Child child(sleep_program());
  const std::uint32_t pid = child.pid();
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  child.wait();
  EXPECT_EQ(kill_process_by_pid(pid), refused("İşlem (" + std::to_string(pid) + ") bulunamadı."));
}

TEST(ServiceList, ReadsTheFakeServiceManagersRows) {
  // Like the real tool, the fake marks failed units with a leading status column
  // unless it is asked for plain rows.
  test::FakeCommandDir fakes;
  const auto record = fakes.path() / "args";
  fakes.add("systemctl",
            "echo \"$*\" > '" + record.string() + "'\n"
            "case \" $* \" in *' --plain '*) mark='' ;; *) mark='\xe2\x97\x8f ' ;; esac\n"
            "printf 'cron.service loaded active running Regular background program processing daemon\\r\\n"
            "short line here\\n"
            "ssh.service   loaded\\tinactive dead   OpenBSD Secure Shell server\\n'\n"
            "printf '%sbroken.service loaded failed failed Broken daemon\\n' \"$mark\"\n");
  const ActionResult listed = list_services_action();
  EXPECT_EQ(listed,
            (ActionResult{true,
                          R"([{"display":"Regular background program processing daemon","name":"cron","status":"running"},)"
                          R"({"display":"OpenBSD Secure Shell server","name":"ssh","status":"dead"},)"
                          R"({"display":"Broken daemon","name":"broken","status":"failed"}])"}));
  std::ifstream in(record);
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "list-units --type=service --all --no-pager --no-legend --plain");
}

TEST(ServiceList, RowTable) {
  struct Case {
    std::string output;
    std::string rows;
  };
  const Case cases[] = {
      {"a.service loaded failed failed A d\n", R"([{"display":"A d","name":"a","status":"failed"}])"},
      {"a.service loaded active exited\n", R"([{"display":"","name":"a","status":"exited"}])"},
      {"a.socket loaded active running S\n", R"([{"display":"S","name":"a.socket","status":"running"}])"},
      {"a.service loaded\n\n", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(service_rows_json(c.output), c.rows) << c.output;
}

TEST(ServiceList, AnswersTheCouldNotListTextWithoutAServiceManager) {
  test::TempDir empty("nopath-");
  test::ScopedEnv env;
  env.set("PATH", empty.path().string());
  const ActionResult listed = list_services_action();
  EXPECT_FALSE(listed.ok);
  EXPECT_TRUE(listed.message.starts_with("Servis listesi alınamadı: ")) << listed.message;
}

TEST(ServiceList, ReadsAtMostEightyLines) {
  std::string output;
  for (int i = 0; i < 100; ++i) output += "u" + std::to_string(i) + ".service loaded active running U\n";
  EXPECT_EQ(json::parse(service_rows_json(output))->size(), kMaxServiceLines);
}

}  // namespace
}  // namespace tarvexo::actions
