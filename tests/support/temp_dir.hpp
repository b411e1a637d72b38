#pragma once
// A temporary directory removed with its contents at the end of the test, and a
// temporary system root: the agent's fixed system paths lead into it while it lives.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/file_io.hpp"

namespace tarvexo::test {

class TempDir {
 public:
  TempDir();
  // Named "{prefix}XXXXXX" instead, for tests whose paths must not hold the agent's
  // own name (which marks a path as the agent's).
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points the system root at a fresh temporary directory; restores "/" when it ends.
class TempSystemRoot {
 public:
  TempSystemRoot();
  ~TempSystemRoot();
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Writes a file, creating its directory.
void write_text_file(const std::filesystem::path& path, std::string_view text);
std::string read_text_file(const std::filesystem::path& path);
// The names of the entries of `dir` that contain `part` (for example ".tmp."), so a
// test can show that no temporary or probe file was left behind.
std::vector<std::string> names_containing(const std::filesystem::path& dir, std::string_view part);
// The permission bits of a file (its link followed), for example 0600.
unsigned file_mode(const std::filesystem::path& path);
// A UNIX stream socket bound at `path`, for tests that put a socket where a file
// should be; it stays bound while the descriptor lives.
UniqueFd bind_unix_socket(const std::filesystem::path& path);

}  // namespace tarvexo::test
