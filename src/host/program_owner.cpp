#include "host/program_owner.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <array>
#include <system_error>

namespace tarvexo {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kOthersMayWrite = S_IWGRP | S_IWOTH;
constexpr std::size_t kPasswdBufferBytes = 16384;

bool is_root_owned_and_closed(const struct stat& info) {
  return info.st_uid == 0 && (info.st_mode & kOthersMayWrite) == 0;
}

// Every folder above `entry` (itself root-owned and closed) up to the root.
bool folders_above_are_safe(fs::path entry) {
  while (entry.has_relative_path()) {
    const fs::path folder = entry.parent_path();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0) {
      return false;
    }
    // The entry below is root's, so a sticky folder lets no one else rename it away.
    if ((info.st_mode & kOthersMayWrite) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
    entry = folder;
  }
  return true;
}

gid_t primary_group_of(uid_t uid, gid_t fallback) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::array<char, kPasswdBufferBytes> buffer{};
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_gid;
  }
  return fallback;
}

}  // namespace

std::optional<platform::ProcessCredentials> credentials_for_root_run(const fs::path& program) {
  std::error_code error;
  const fs::path resolved = fs::canonical(program, error);
  if (error) return std::nullopt;
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (is_root_owned_and_closed(info) && folders_above_are_safe(resolved)) {
    return platform::ProcessCredentials{.uid = 0, .gid = 0};
  }
  if (info.st_uid == 0) return std::nullopt;
  return platform::ProcessCredentials{.uid = info.st_uid,
                                      .gid = primary_group_of(info.st_uid, info.st_gid)};
}

}  // namespace tarvexo
