#pragma once
// Environment variables changed for one test and put back at its end.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvexo::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The proxy variables of the environment, upper and lower case, which tests of
// the HTTPS client clear so that the machine's own proxy does not take part.
inline constexpr const char* kProxyVariables[] = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
    "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};

}  // namespace tarvexo::test
