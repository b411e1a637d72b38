#include "platform/process_spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "foundation/file_io.hpp"

extern char** environ;

namespace tarvexo::platform {
namespace fs = std::filesystem;
namespace {

// What execvp searches when PATH is not set at all.
constexpr std::string_view kDefaultSearchPath = "/usr/bin:/bin";

// "NAME=value" entries: the agent's environment with the overrides applied.
std::vector<std::string> child_environment(const std::vector<EnvironmentOverride>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool overridden = false;
    for (const auto& o : overrides) overridden = overridden || o.name == name;
    if (!overridden) entries.emplace_back(text);
  }
  for (const auto& o : overrides) entries.push_back(o.name + "=" + o.value);
  return entries;
}

std::string search_path_of(const std::vector<std::string>& environment) {
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return std::string(kDefaultSearchPath);
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  bool attributes_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

int route_stream(posix_spawn_file_actions_t* actions, int from, int to, int null_fd) {
  if (from == to) return detail::inherit_standard_stream(actions, to);
  int source = from == kNullDevice ? null_fd : from;
  return posix_spawn_file_actions_adddup2(actions, source, to);
}

int prepare(SpawnSetup& setup, const SpawnRequest& request, int null_fd) {
  if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return rc;
  setup.attributes_ready = true;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return rc;
  setup.actions_ready = true;

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (request.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  const int streams[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (int rc = route_stream(&setup.actions, streams[target], target, null_fd); rc != 0) return rc;
  }
  if (int rc = detail::keep_only_standard_streams(&setup.actions, flags); rc != 0) return rc;
  if (request.working_dir) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir->c_str());
        rc != 0) {
      return rc;
    }
  }
  return posix_spawnattr_setflags(&setup.attributes, flags);
}

}  // namespace

namespace {

// 0 when `path` is an executable regular file, otherwise why it cannot be run.
int executable_error(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

// posix_spawn cannot change the child's identity, so a child that runs under
// other credentials is forked. Between fork and exec only async-signal-safe calls are
// made: every text and pointer is ready before the fork.
[[noreturn]] void become_child(const SpawnRequest& request, int null_fd, const char* program,
                               char* const* argv, char* const* envp) {
  if (request.new_process_group && ::setpgid(0, 0) != 0) ::_exit(127);
  const int streams[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    const int source = streams[target] == kNullDevice ? null_fd : streams[target];
    if (source == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) ::_exit(127);
    } else if (::dup2(source, target) < 0) {
      ::_exit(127);
    }
  }
  detail::close_descriptors_from(3);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::signal(signal_number, SIG_DFL);
  }
  if (request.working_dir && ::chdir(request.working_dir->c_str()) != 0) ::_exit(127);
  // Groups first: after the user id changes the right to change them is gone.
  if (::setgroups(0, nullptr) != 0 || ::setgid(request.credentials->gid) != 0 ||
      ::setuid(request.credentials->uid) != 0) {
    ::_exit(127);
  }
  ::execve(program, argv, envp);
  ::_exit(127);
}

Result<pid_t> fork_with_credentials(const SpawnRequest& request, int null_fd,
                                    const fs::path& program, char* const* argv,
                                    char* const* envp) {
  const pid_t pid = ::fork();
  if (pid < 0) return fail(errno_text(errno));
  if (pid == 0) become_child(request, null_fd, program.c_str(), argv, envp);
  return pid;
}

}  // namespace

// The checks run before the child is started, so that a missing or unusable program
// is reported the same way whatever the spawn implementation does with exec errors.
Result<fs::path> find_program(const std::string& program, const std::string& search_path) {
  if (program.empty()) return fail(errno_text(ENOENT));
  if (program.find('/') != std::string::npos) {
    if (int error_number = executable_error(program); error_number != 0) return fail(errno_text(error_number));
    return fs::path(program);
  }
  int error_number = ENOENT;
  std::string_view rest = search_path;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the current directory, as for execvp.
    fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / program;
    int candidate_error = executable_error(candidate);
    if (candidate_error == 0) return candidate;
    if (candidate_error == EACCES) error_number = EACCES;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail(errno_text(error_number));
}

Result<pid_t> spawn_process(const SpawnRequest& request) {
  std::vector<std::string> environment = child_environment(request.environment);
  auto program = find_program(request.program, search_path_of(environment));
  if (!program) return fail(program.error());

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return fail(errno_text(errno));
  if (request.credentials) {
    std::vector<std::string> argv_texts{request.argv0.value_or(request.program)};
    argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<char*> envp = pointers_to(environment);
    auto pid = fork_with_credentials(request, null_fd, *program, argv.data(), envp.data());
    ::close(null_fd);
    return pid;
  }
  SpawnSetup setup;
  int rc = prepare(setup, request, null_fd);
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<std::string> argv_texts;
    argv_texts.reserve(request.args.size() + 1);
    argv_texts.push_back(request.argv0.value_or(request.program));
    argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<char*> envp = pointers_to(environment);
    rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes, argv.data(),
                       envp.data());
  }
  ::close(null_fd);
  if (rc != 0) return fail(errno_text(rc));
  return pid;
}

}  // namespace tarvexo::platform
