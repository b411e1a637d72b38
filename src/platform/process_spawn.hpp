#pragma once
// Starting a child process from an argument vector, never through a shell, with its
// standard streams chosen by the caller.

#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/result.hpp"

namespace tarvexo::platform {

// A stream descriptor of -1 gives the child the null device.
inline constexpr int kNullDevice = -1;

struct EnvironmentOverride {
  std::string name;
  std::string value;
};

// The identity a child runs under instead of the agent's: user, group, and no
// supplementary groups.
struct ProcessCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const ProcessCredentials&) const = default;
};

struct SpawnRequest {
  // A path, or a bare name looked up on the PATH of the child's environment.
  std::string program{};
  // The arguments after the program name.
  std::vector<std::string> args{};
  // Set on top of the agent's own environment.
  std::vector<EnvironmentOverride> environment{};
  std::optional<std::filesystem::path> working_dir{};
  int stdin_fd = kNullDevice;
  int stdout_fd = kNullDevice;
  int stderr_fd = kNullDevice;
  // The child leads a process group of its own, so that it can be signalled
  // together with everything it starts.
  bool new_process_group = false;
  // When set the child drops to this identity before it executes the program
  // (the agent must be root for that).
  std::optional<ProcessCredentials> credentials{};
  // The name the child sees as argv[0] instead of `program`: a launcher that finds
  // its home from its own name must see the name it was found under even when the
  // file behind that name is the one executed.
  std::optional<std::string> argv0{};
};

// Starts the child: every other descriptor of the agent is closed in it, its signal
// mask is empty and every signal has its default action. Answers the child's process
// id, or the operating system's error text when it could not be started.
Result<pid_t> spawn_process(const SpawnRequest& request);

// The file that `program` names: itself when it holds a "/", otherwise the first
// executable regular file of that name in the directories of `search_path`.
Result<std::filesystem::path> find_program(const std::string& program,
                                           const std::string& search_path);

namespace detail {
// The backend's part of `spawn_process`: arrange that the child keeps only its three
// standard streams. Answers 0 or an error number.
int keep_only_standard_streams(posix_spawn_file_actions_t* actions, short& flags);
// Lets the child keep the agent's own descriptor `fd` as the same standard stream.
int inherit_standard_stream(posix_spawn_file_actions_t* actions, int fd);
// In a forked child: closes every descriptor from `first` on. Async-signal-safe.
void close_descriptors_from(int first);
}  // namespace detail

}  // namespace tarvexo::platform
