#pragma once
// A recording fake `pfctl` first on PATH: every call is recorded, the exit status is
// chosen by the test, and the block table's addresses are kept in a file, so a test
// can compare what the agent recorded with what the packet filter would hold.

#include <set>
#include <string>
#include <vector>

#include "support/fake_commands.hpp"

namespace tarvexo::test {

class FakePfctl {
 public:
  explicit FakePfctl(FakeCommandDir& dir);

  // Every later call exits with `status`; a non-zero status changes no table.
  void set_exit_status(int status) const;
  // The calls so far, each argument in brackets: "[-a][tarvexo_blocked][-f]...".
  std::vector<std::string> calls() const;
  // The addresses `-T add` put in the table and `-T delete` did not take out.
  std::set<std::string> table() const;

 private:
  FakeCommandDir& dir_;
};

}  // namespace tarvexo::test
