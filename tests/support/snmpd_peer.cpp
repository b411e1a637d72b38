#include "support/snmpd_peer.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "host/command_runner.hpp"
#include "platform/process_spawn.hpp"

namespace tarvexo::test {
namespace {

std::string path_variable() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// The command-line tools keep their own state under the test directory too, so
// nothing is written under /var/lib/snmp or the home directory.
std::vector<platform::EnvironmentOverride> client_environment(const std::filesystem::path& dir) {
  return {{"SNMP_PERSISTENT_DIR", (dir / "client").string()},
          {"SNMPCONFPATH", (dir / "client").string()},
          {"MIBS", ""}};
}

}  // namespace

bool snmpd_available() {
  auto search = path_variable() + ":/usr/sbin:/sbin";
  return platform::find_program("snmpd", search).has_value() &&
         platform::find_program("snmpget", search).has_value();
}

SnmpdPeer::SnmpdPeer(SnmpdSettings settings) : settings_(std::move(settings)) {
  std::filesystem::create_directories(dir_ / "state");
  std::filesystem::create_directories(dir_ / "client");
  std::ostringstream conf;
  conf << "rocommunity " << settings_.community << " 127.0.0.1\n"
       << "createUser " << settings_.v3_user << " SHA-256 \"" << settings_.v3_password << "\"\n"
       << "rouser " << settings_.v3_user << " auth\n"
       << "exactEngineID 0x" << settings_.engine_id_hex << "\n"
       << "sysDescr " << settings_.sys_descr << "\n";
  for (const auto& line : settings_.extra_config) conf << line << "\n";
  write_text_file(dir_ / "snmpd.conf", conf.str());

  int log_fd = ::open((dir_ / "snmpd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  platform::SpawnRequest request;
  request.program = "snmpd";
  request.args = {"-f", "-Lo", "-C", "-c", (dir_ / "snmpd.conf").string(),
                  "udp:127.0.0.1:" + std::to_string(settings_.port)};
  request.environment = {{"SNMP_PERSISTENT_DIR", (dir_ / "state").string()},
                         {"PATH", path_variable() + ":/usr/sbin:/sbin"}};
  request.stdout_fd = log_fd;
  request.stderr_fd = log_fd;
  auto pid = platform::spawn_process(request);
  if (log_fd >= 0) ::close(log_fd);
  if (!pid) return;
  pid_ = *pid;
  for (int attempt = 0; attempt < 50 && !ready_; ++attempt) {
    ready_ = !snmpget({"-v2c", "-c", settings_.community}, {"1.3.6.1.2.1.1.1.0"}).empty();
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

SnmpdPeer::~SnmpdPeer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string SnmpdPeer::log() const { return read_text_file(dir_ / "snmpd.out"); }

std::vector<std::string> SnmpdPeer::snmpget(const std::vector<std::string>& options,
                                            const std::vector<std::string>& oids) const {
  Command command;
  command.program = "snmpget";
  command.args = options;
  for (const char* format : {"-Oqv", "-Ot", "-r", "0", "-t", "1"}) command.args.emplace_back(format);
  command.args.push_back("127.0.0.1:" + std::to_string(settings_.port));
  command.args.insert(command.args.end(), oids.begin(), oids.end());
  command.environment = client_environment(dir_.path());
  auto output = run_command_capturing_output(command, 10, 65536);
  if (!output.exited_normally || output.exit_code != 0) return {};
  std::vector<std::string> values;
  std::istringstream lines(output.stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
    values.push_back(line);
  }
  return values;
}

}  // namespace tarvexo::test
