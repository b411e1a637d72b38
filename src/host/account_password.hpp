#pragma once
// Setting the password of a local account. The password never appears in the
// arguments or the environment of a process, which every local user can read: the
// Mac hands it to the directory service inside the agent, Linux gives it to
// `chpasswd` on its standard input.

#include <string>
#include <string_view>

namespace tarvexo {

struct PasswordChange {
  enum class Outcome { changed, not_started, failed };
  Outcome outcome = Outcome::failed;
  // Why it could not start (the system's error text), or what the tool or the
  // directory service said when it failed.
  std::string detail{};
};

// Blocking. The caller wipes its own copy of the password; copies made here are
// wiped before the call returns.
PasswordChange set_local_account_password(std::string_view username, std::string_view password);

}  // namespace tarvexo
