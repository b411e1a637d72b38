#include "host/account_password.hpp"

#include "host/command_runner.hpp"
#include "foundation/crypto.hpp"
#include "foundation/text.hpp"

namespace tarvexo {
namespace {

// The tool is awaited until it ends; the limit only keeps a tool that never ends
// from holding its worker for good.
constexpr std::uint64_t kChpasswdLimitSecs = 600;

}  // namespace

PasswordChange set_local_account_password(std::string_view username, std::string_view password) {
  std::string line;
  line.reserve(username.size() + password.size() + 2);
  line.append(username).append(":").append(password).append("\n");
  const CollectedRun run = run_command_collecting_input(Command{.program = "chpasswd"}, kChpasswdLimitSecs, line);
  secure_wipe(line);
  if (!run.started) return {PasswordChange::Outcome::not_started, run.start_error};
  if (!run.succeeded()) {
    return {PasswordChange::Outcome::failed, std::string(trim(decode_utf8_lossy(run.stderr_bytes)))};
  }
  return {PasswordChange::Outcome::changed, {}};
}

}  // namespace tarvexo
