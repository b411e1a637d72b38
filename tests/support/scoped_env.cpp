#include "support/scoped_env.hpp"

#include <cstdlib>

namespace tarvexo::test {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  if (saved_.contains(name)) return;
  const char* value = std::getenv(name.c_str());
  saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

ScopedEnv& ScopedEnv::set(std::string_view name, std::string_view value) {
  std::string key(name);
  remember(key);
  ::setenv(key.c_str(), std::string(value).c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(std::string_view name) {
  std::string key(name);
  remember(key);
  ::unsetenv(key.c_str());
  return *this;
}

CleanDirectoryEnv::CleanDirectoryEnv() {
  for (const char* name : {"TARVEXO_CONFIG_DIR", "TARVEXO_STATE_DIR", "XDG_CONFIG_HOME", "APPDATA",
                           "HOME"}) {
    unset(name);
  }
}

ScopedCurrentPath::ScopedCurrentPath(const std::filesystem::path& dir)
    : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCurrentPath::~ScopedCurrentPath() {
  std::error_code ec;
  std::filesystem::current_path(saved_, ec);
}

}  // namespace tarvexo::test
