#pragma once
// Process state changed for the length of a test and put back afterwards: environment
// variables and the working directory.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvexo::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(std::string_view name, std::string_view value);
  ScopedEnv& unset(std::string_view name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// The variables that choose the agent's directories, all unset for the test.
// Tests then set the one they mean to exercise.
class CleanDirectoryEnv : public ScopedEnv {
 public:
  CleanDirectoryEnv();
};

// The proxy variables of the environment, upper and lower case, which tests of
// the HTTPS client clear so that the machine's own proxy does not take part.
inline constexpr const char* kProxyVariables[] = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
    "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

// Makes `dir` the working directory, so that relative paths land in it.
class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const std::filesystem::path& dir);
  ~ScopedCurrentPath();
  ScopedCurrentPath(const ScopedCurrentPath&) = delete;
  ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace tarvexo::test
