#include "remote/pty_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/text.hpp"
#include "platform/child_process.hpp"
#include "platform/descriptors.hpp"
#include "platform/pseudo_terminal.hpp"
#include "platform/system_root.hpp"

extern char** environ;

namespace tarvexo::remote {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kPtyAsTuple = asio::as_tuple(asio::use_awaitable);

// Ends one wait at a deadline. The timer's handler may run after the wait ended on
// its own; it then finds the cut disarmed and touches nothing.
struct DeadlineCut {
  asio::cancellation_signal signal;
  bool armed = true;
};

std::string pty_errno_text(std::string_view call, int error) {
  return std::string(call) + ": " + std::strerror(error);
}

bool exists(std::string_view absolute) {
  struct stat info {};
  return ::stat(platform::system_path(absolute).c_str(), &info) == 0;
}

// Collects the child without waiting; true once it is reaped.
bool try_reap(PtyChild& child) {
  if (child.wait_status) return true;
  int status = 0;
  pid_t done = 0;
  do {
    done = ::waitpid(child.pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == child.pid) {
    child.wait_status = status;
    return true;
  }
  // ECHILD: someone else reaped it; nothing will ever be learnt of its status.
  if (done < 0) {
    child.wait_status = -1;
    return true;
  }
  return false;
}

// True once the child has ended, without collecting it: while it waits uncollected
// its pid, and with it the id of its session, cannot pass to another process.
bool ended_uncollected(const PtyChild& child) {
  if (child.wait_status) return true;
  siginfo_t info{};
  int rc = 0;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 || info.si_pid == child.pid;
}

bool has_ended(PtyChild& child, bool collect) { return collect ? try_reap(child) : ended_uncollected(child); }

void reap_when_exited(std::shared_ptr<PtyMaster> watch, pid_t pid) {
  watch->async_wait(PtyMaster::wait_read, [watch, pid](const error_code& ec) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0 && !ec) reap_when_exited(watch, pid);
  });
}

std::optional<std::int32_t> exit_code_of(const PtyChild& child) {
  if (!child.wait_status || *child.wait_status == -1 || !WIFEXITED(*child.wait_status)) return std::nullopt;
  return WEXITSTATUS(*child.wait_status);
}

// Waits for the exit until `deadline` (none: as long as it takes); true once it has
// ended, and then reaped when `collect`.
asio::awaitable<bool> await_exit(PtyChild& child, std::optional<asio::steady_timer::time_point> deadline,
                                 bool collect = true) {
  asio::steady_timer timer(child.exit_watch.get_executor());
  while (!has_ended(child, collect)) {
    if (deadline && asio::steady_timer::clock_type::now() >= *deadline) co_return false;
    auto cut = std::make_shared<DeadlineCut>();
    if (deadline) {
      timer.expires_at(*deadline);
      timer.async_wait([cut](const error_code& ec) {
        if (!ec && cut->armed) cut->signal.emit(asio::cancellation_type::terminal);
      });
    }
    auto [ec] = co_await child.exit_watch.async_wait(PtyMaster::wait_read,
                                                    asio::bind_cancellation_slot(cut->signal.slot(), kPtyAsTuple));
    cut->armed = false;
    timer.cancel();
    if (ec && !has_ended(child, collect)) co_return false;
  }
  co_return true;
}

// Everything the child needs, made before the fork: afterwards it may only make
// async-signal-safe calls.
struct ChildImage {
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  std::vector<std::string> env_text;
  std::vector<char*> envp;
};

ChildImage child_image(const std::vector<std::string>& argv) {
  ChildImage image;
  image.argv_text = argv.empty() ? std::vector<std::string>{"/bin/sh"} : argv;
  for (auto& arg : image.argv_text) image.argv.push_back(arg.data());
  image.argv.push_back(nullptr);
  const std::string term_entry = "TERM=" + std::string(kPtyTerm);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("TERM=")) continue;
    image.env_text.emplace_back(*entry);
  }
  image.env_text.push_back(term_entry);
  for (auto& entry : image.env_text) image.envp.push_back(entry.data());
  image.envp.push_back(nullptr);
  return image;
}

[[noreturn]] void child_fail(int report_fd, int error) {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(int slave, int report_fd, const ChildImage& image) {
  sigset_t none;
  sigemptyset(&none);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::sigaction(signal_number, &fallback, nullptr);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setsid() < 0) child_fail(report_fd, errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(report_fd, errno);
  ::dup2(slave, 0);
  ::dup2(slave, 1);
  ::dup2(slave, 2);
  if (slave >= 3) ::close(slave);
  platform::close_descriptors_on_exec_from(3);
  ::execve(image.argv[0], image.argv.data(), image.envp.data());
  child_fail(report_fd, errno);
}

// The child's errno when it failed before its program ran; 0 once the exec closed
// the report pipe.
int read_child_report(int report_fd) {
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_fd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

Result<pid_t> start_child(int slave, const std::vector<std::string>& argv) {
  const ChildImage image = child_image(argv);
  // Both ends close-on-exec: the exec itself tells the agent that the start worked.
  auto report = platform::open_pipe();
  if (!report) return fail(pty_errno_text("pipe", errno));
  const pid_t pid = ::fork();
  if (pid < 0) return fail(pty_errno_text("fork", errno));
  if (pid == 0) run_child(slave, report->write_end.get(), image);
  report->write_end.close();
  const int error = read_child_report(report->read_end.get());
  report->read_end.close();
  if (error != 0) {
    // The child ends at once with _exit; collect it here.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(std::string(argv.empty() ? "/bin/sh" : argv.front()) + ": " + std::strerror(error));
  }
  return pid;
}

// The reader's task keeps the signal that can abort it: the task's cancellation slot
// lives in that signal until the task ends, also when the session is gone before.
asio::awaitable<void> read_until_aborted(std::shared_ptr<asio::cancellation_signal> abort,
                                         std::shared_ptr<PtyMaster> master, std::shared_ptr<PtyOutputChannel> output) {
  (void)abort;
  co_await run_pty_output_reader(std::move(master), std::move(output));
}

}  // namespace

PtyChild::PtyChild(pid_t child_pid, PtyMaster watch) : pid(child_pid), exit_watch(std::move(watch)) {}

PtyChild::~PtyChild() {
  if (wait_status || !exit_watch.is_open()) return;
  if (try_reap(*this)) return;
  reap_when_exited(std::make_shared<PtyMaster>(std::move(exit_watch)), pid);
}

PtySession::~PtySession() {
  if (output) output->close();
}

std::vector<std::string> resolve_shell_path(const std::optional<std::string>& shell) {
  const std::string name = ascii_lowercase(trim(shell.value_or("")));
  if (name == "sh") return {"/bin/sh"};
  if (name == "zsh") {
    for (std::string_view zsh : {"/bin/zsh", "/usr/bin/zsh"}) {
      if (exists(zsh)) return {std::string(zsh), "-i"};
    }
  }
  if (exists("/bin/bash")) return {"/bin/bash", "-i"};
  return {"/bin/sh"};
}

Result<PtySession> start_pty_session(const asio::any_io_executor& strand, const std::vector<std::string>& argv,
                                     std::uint16_t cols, std::uint16_t rows) {
  auto terminal = platform::open_pseudo_terminal(cols, rows);
  if (!terminal) return fail(pty_errno_text("openpty", errno));
  UniqueFd& master = terminal->master;
  if (int flags = ::fcntl(master.get(), F_GETFL); flags >= 0) ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);

  auto pid = start_child(terminal->slave.get(), argv);
  if (!pid) return fail(std::move(pid.error()));
  // Without the agent's copy of the slave, the master reports the end once the
  // shell's side is gone.
  terminal->slave.close();

  PtySession session;
  try {
    auto watch = platform::open_process_exit_descriptor(*pid);
    if (!watch) {
      // Nothing can wait for this shell without blocking; it keeps its terminal
      // until the master closes and is collected by whoever reaps orphans.
      return fail(std::move(watch.error()));
    }
    session.child = std::make_shared<PtyChild>(*pid, PtyMaster(strand, *watch));
    session.master = std::make_shared<PtyMaster>(strand, master.release());
  } catch (const boost::system::system_error& e) {
    return fail(e.code().message());
  }
  session.output = std::make_shared<PtyOutputChannel>(strand, kPtyOutputChannelChunks);
  session.reader_abort = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, read_until_aborted(session.reader_abort, session.master, session.output),
                 asio::bind_cancellation_slot(session.reader_abort->slot(), asio::detached));
  return session;
}

asio::awaitable<void> run_pty_output_reader(std::shared_ptr<PtyMaster> master,
                                            std::shared_ptr<PtyOutputChannel> output) {
  std::array<std::uint8_t, kPtyReadChunkBytes> buffer{};
  for (;;) {
    auto [read_error, n] = co_await master->async_read_some(asio::buffer(buffer), kPtyAsTuple);
    if (read_error || n == 0) break;
    PtyChunk chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    auto [send_error] = co_await output->async_send(error_code{}, std::move(chunk), kPtyAsTuple);
    if (send_error) co_return;
  }
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  // The end travels behind the last chunk, so the session sees every byte first.
  (void)co_await output->async_send(asio::error::eof, PtyChunk{}, kPtyAsTuple);
}

asio::awaitable<Result<void>> write_pty_input(PtySession& session, std::vector<std::uint8_t> bytes) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    auto [ec, n] = co_await session.master->async_write_some(
        asio::buffer(bytes.data() + position, bytes.size() - position), kPtyAsTuple);
    if (ec) co_return fail(ec.message());
    if (n == 0) co_return fail(std::string(kPtyWriteFailed));
    position += n;
  }
  co_return Result<void>{};
}

Result<void> resize_pty(int master_fd, std::uint16_t cols, std::uint16_t rows) {
  struct winsize size {};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &size) < 0) return fail(pty_errno_text("TIOCSWINSZ", errno));
  return {};
}

asio::awaitable<void> kill_pty_session_processes(const PtyChild& child) {
  // The shell is left to its owner: once it is reaped its pid may lead an unrelated
  // session. While it is not, or while any member lives, the session id is held.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int round = 0; round < kPtySessionKillRounds; ++round) {
    std::vector<pid_t> members = platform::running_processes_in_session(child.pid);
    std::erase(members, child.pid);
    if (members.empty()) co_return;
    for (const pid_t member : members) ::kill(member, SIGKILL);
    pause.expires_after(kPtySessionKillPause);
    (void)co_await pause.async_wait(kPtyAsTuple);
  }
}

asio::awaitable<void> stop_pty_child(PtySession& session) {
  if (session.child) {
    PtyChild& child = *session.child;
    // Collected only after the sweep, so that the session id stays the shell's.
    if (!ended_uncollected(child) && ::kill(child.pid, SIGHUP) == 0) {
      (void)co_await await_exit(child, asio::steady_timer::clock_type::now() + kPtyHangupGrace, false);
    }
    if (!ended_uncollected(child)) ::kill(child.pid, SIGKILL);
    co_await kill_pty_session_processes(child);
    if (!try_reap(child)) (void)co_await await_exit(child, std::nullopt);
  }
  if (session.reader_abort) session.reader_abort->emit(asio::cancellation_type::terminal);
}

asio::awaitable<std::optional<std::int32_t>> wait_pty_child_exit(PtySession& session,
                                                                std::chrono::milliseconds limit) {
  if (!session.child) co_return std::nullopt;
  const auto deadline = asio::steady_timer::clock_type::now() + limit;
  if (!co_await await_exit(*session.child, deadline)) co_return std::nullopt;
  co_return exit_code_of(*session.child);
}

}  // namespace tarvexo::remote
