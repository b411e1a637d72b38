#include "support/private_system_dirs.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvexo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrivateNetworkMarker = "TARVEXO_TEST_PRIVATE_NETWORK";
// Where the private tmpfs goes: the first of these that holds neither the build nor
// the source tree (a clone may well live under /tmp), so the binary and the test data
// stay visible.
constexpr const char* kPrivateRootCandidates[] = {"/tmp", "/mnt", "/media", "/srv"};

bool is_within(const fs::path& path, const fs::path& dir) {
  auto rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

fs::path choose_private_root() {
  std::error_code error;
  const fs::path needed[] = {fs::weakly_canonical(TARVEXO_AGENT_BINARY, error),
                             fs::weakly_canonical(TARVEXO_PLAIN_AGENT_BINARY, error),
                             fs::weakly_canonical(TARVEXO_TEST_DATA_DIR, error),
                             fs::read_symlink("/proc/self/exe", error), fs::current_path(error)};
  for (const char* candidate : kPrivateRootCandidates) {
    if (!fs::is_directory(candidate, error)) continue;
    bool hides_something = false;
    for (const auto& path : needed) hides_something = hides_something || is_within(path, candidate);
    if (!hides_something) return candidate;
  }
  return {};
}

// The mount namespace of this process differs from the one of the process that
// started it (the test program outside the namespace).
bool in_private_mount_namespace() {
  const char* marker = std::getenv(kPrivateNetworkMarker);
  if (marker == nullptr || std::string(marker) != "1") return false;
  struct stat own {};
  struct stat parent {};
  const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  if (::stat("/proc/self/ns/mnt", &own) != 0 || ::stat(parent_ns.c_str(), &parent) != 0) return false;
  return own.st_ino != parent.st_ino || own.st_dev != parent.st_dev;
}

bool mount_tmpfs(const fs::path& target) {
  if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") == 0) return true;
  ADD_FAILURE() << "cannot mount a tmpfs on " << target << ": " << std::strerror(errno);
  return false;
}

// Writes under `lower` land in `upper_root`/<name>; what was there stays visible.
bool overlay(const fs::path& lower, const fs::path& upper_root, const std::string& name) {
  const fs::path upper = upper_root / (name + "-upper");
  const fs::path work = upper_root / (name + "-work");
  std::error_code error;
  fs::create_directories(upper, error);
  fs::create_directories(work, error);
  const std::string options =
      "lowerdir=" + lower.string() + ",upperdir=" + upper.string() + ",workdir=" + work.string();
  if (::mount("overlay", lower.c_str(), "overlay", 0, options.c_str()) == 0) return true;
  ADD_FAILURE() << "cannot lay an overlay over " << lower << ": " << std::strerror(errno);
  return false;
}

bool private_empty_dir(const fs::path& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) {
    ADD_FAILURE() << "cannot make " << dir << ": " << error.message();
    return false;
  }
  return mount_tmpfs(dir);
}

}  // namespace

PrivateSystemDirs::PrivateSystemDirs() {
  if (!in_private_mount_namespace()) {
    ADD_FAILURE() << "the system directories are made private only inside a private mount namespace";
    return;
  }
  const fs::path private_root = choose_private_root();
  if (private_root.empty()) {
    ADD_FAILURE() << "no directory for the private tmpfs that would not hide the build";
    return;
  }
  if (!mount_tmpfs(private_root)) return;
  layers_ = private_root / "layers";
  const fs::path& layers = layers_;
  if (!overlay("/etc", layers, "etc") || !overlay("/var/lib", layers, "var-lib")) return;
  if (!private_empty_dir("/etc/tarvexo") || !private_empty_dir("/var/lib/tarvexo")) return;
  // The agent plants its canary decoys in /var/tmp.
  if (fs::is_directory("/var/tmp") && !overlay("/var/tmp", layers, "var-tmp")) return;
  home_ = private_root / "home";
  scratch_ = private_root / "scratch";
  std::error_code error;
  fs::create_directories(home_, error);
  fs::create_directories(scratch_, error);
  ok_ = !error;
  if (!ok_) ADD_FAILURE() << "cannot make the private home: " << error.message();
}

bool PrivateSystemDirs::overlay_system_dir(const fs::path& dir) const {
  std::string name = dir.relative_path().string();
  std::ranges::replace(name, '/', '-');
  return ok_ && overlay(dir, layers_, name);
}

json::Value stored_machine_settings() {
  if (!fs::exists(kMachineSettingsFile)) return json::Value::object();
  auto document = json::parse(read_text_file(kMachineSettingsFile));
  EXPECT_TRUE(document) << kMachineSettingsFile << " is not JSON";
  return document.value_or(json::Value::object());
}

}  // namespace tarvexo::test
