#pragma once
// Inside the private namespace of TARVEXO_RUN_IN_PRIVATE_NETWORK only: the agent's
// fixed system directories "/etc/tarvexo" and "/var/lib/tarvexo" become empty private
// tmpfs mounts, and a private home directory is made, so that the whole binary can be
// run with its real paths without touching the machine.
//
// A private tmpfs comes first (on /tmp, unless the build lives there); "/etc", "/var/lib"
// and "/var/tmp" get overlays whose writes
// land there, so the two directories can be made even where the machine has none.
// Every mount ends with the namespace.

#include <filesystem>

#include "foundation/json.hpp"
#include "support/network_namespace.hpp"

namespace tarvexo::test {

// Where the binary keeps its machine settings, seen from inside the private system.
inline const std::filesystem::path kMachineSettingsFile = "/etc/tarvexo/machine.json";

// The stored machine settings: an empty object while there is no file; a file that is
// not JSON is a test failure (and reads as an empty object).
json::Value stored_machine_settings();

class PrivateSystemDirs {
 public:
  // Records a test failure and leaves ok() false when a step fails, or when it is
  // not inside a private mount namespace.
  PrivateSystemDirs();

  bool ok() const { return ok_; }
  // An empty private directory for HOME.
  const std::filesystem::path& home() const { return home_; }
  // A private scratch directory for the test's own files.
  const std::filesystem::path& scratch() const { return scratch_; }
  // Lays a private overlay over another system directory (say "/usr/sbin", for a
  // fake system program), so that files written there vanish with the namespace.
  // A failure is a test failure and answers false.
  bool overlay_system_dir(const std::filesystem::path& dir) const;

 private:
  bool ok_ = false;
  std::filesystem::path layers_;
  std::filesystem::path home_;
  std::filesystem::path scratch_;
};

}  // namespace tarvexo::test

// The first statement of a test of the whole binary: the outer run ends here, and the
// run inside the namespace goes on only once `dirs` (a PrivateSystemDirs) is ready.
//
//   TEST(Suite, Name) {
//     TARVEXO_IN_PRIVATE_SYSTEM(dirs);
//     ... run the binary with test::agent_environment(dirs.home()) ...
//   }
#define TARVEXO_IN_PRIVATE_SYSTEM(dirs) \
  TARVEXO_RUN_IN_PRIVATE_NETWORK();     \
  ::tarvexo::test::PrivateSystemDirs dirs; \
  if (!dirs.ok()) return
