#pragma once
// A real snmpd (net-snmp) for the SNMP client's tests: started by the test as its own
// user on a loopback port, with its configuration and persistent state in a temporary
// directory, and stopped when the fixture ends. Meant for a private network namespace.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tarvexo::test {

struct SnmpdSettings {
  std::uint16_t port = 16161;
  std::string community = "public";
  std::string v3_user = "tarvexo";
  std::string v3_password = "maplesyrup";
  std::string engine_id_hex = "80001f8804746172766578";
  std::string sys_descr = "tarvexo test device";
  // Further snmpd.conf lines (override values, more users), appended as they are.
  std::vector<std::string> extra_config;
};

// Whether snmpd and snmpget are installed.
bool snmpd_available();

class SnmpdPeer {
 public:
  // Starts snmpd and waits until it answers a v2c GET; `ready()` says whether it did.
  explicit SnmpdPeer(SnmpdSettings settings = {});
  ~SnmpdPeer();
  SnmpdPeer(const SnmpdPeer&) = delete;
  SnmpdPeer& operator=(const SnmpdPeer&) = delete;

  bool ready() const { return ready_; }
  const SnmpdSettings& settings() const { return settings_; }
  // What snmpd wrote, for failure messages.
  std::string log() const;

  // The values `snmpget` reads with the arguments given before the OIDs, one line a
  // value, numbers and texts bare (no type, no quotes); empty on failure.
  std::vector<std::string> snmpget(const std::vector<std::string>& options,
                                   const std::vector<std::string>& oids) const;

 private:
  SnmpdSettings settings_;
  TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tarvexo::test
