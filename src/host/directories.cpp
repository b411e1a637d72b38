#include "host/directories.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "host/files.hpp"
#include "platform/system_paths.hpp"

namespace tarvexo {
namespace fs = std::filesystem;
namespace {

// The probe written into /etc/tarvexo by the configuration directory resolver.
constexpr std::string_view kConfigProbeName = ".probe_wr";
// The per-process probe of a state directory candidate: this prefix and the pid.
constexpr std::string_view kStateProbePrefix = ".probe_wr.";

// Raw operating-system text, not trimmed: the empty string counts as set.
std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void make_directories_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

bool make_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return !ec;
}

// Creates (or truncates) an empty probe file and removes it again. The probe is
// never opened through a link, so a link planted under the probe's name cannot
// make the agent truncate another file; it only makes the probe fail.
bool probe_write(const fs::path& probe) {
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

bool config_dir_overridden() { return environment(kConfigDirVariable).has_value(); }

fs::path user_config_dir() {
  fs::path dir;
  bool working_directory = false;
  if (auto value = environment(kConfigDirVariable)) {
    dir = *value;
  } else if (auto xdg = environment("XDG_CONFIG_HOME")) {
    dir = fs::path(*xdg) / "tarvexo-remote";
  } else if (auto appdata = environment("APPDATA")) {
    dir = fs::path(*appdata) / "TarvexoRemote";
  } else if (auto home = environment("HOME")) {
    dir = fs::path(*home) / ".config" / "tarvexo-remote";
  } else {
    dir = ".";
    working_directory = true;
  }
  make_directories_quietly(dir);
  if (!working_directory) ::chmod(dir.c_str(), 0700);
  return dir;
}

fs::path agent_config_dir() {
  if (config_dir_overridden()) return user_config_dir();
  const fs::path system_dir = platform::etc_tarvexo_dir();
  if (!make_directories(system_dir)) return user_config_dir();
  if (!probe_write(system_dir / kConfigProbeName)) return user_config_dir();
  return system_dir;
}

fs::path agent_state_dir() {
  fs::path dir;
  if (auto value = environment(kStateDirVariable)) {
    dir = *value;
  } else if (config_dir_overridden()) {
    dir = user_config_dir();
  } else if (fs::path lib = platform::var_lib_tarvexo_dir(); dir_is_writable(lib)) {
    dir = lib;
  } else if (fs::path etc = platform::etc_tarvexo_dir(); dir_is_writable(etc)) {
    dir = etc;
  } else {
    dir = user_config_dir();
  }
  make_directories_quietly(dir);
  return dir;
}

bool dir_is_writable(const fs::path& dir) {
  if (path_has_symlink_component(dir)) return false;
  if (!make_directories(dir)) return false;
  return probe_write(dir / (std::string(kStateProbePrefix) + std::to_string(::getpid())));
}

}  // namespace tarvexo
