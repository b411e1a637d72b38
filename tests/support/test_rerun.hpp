#pragma once
// Runs the test being run again, alone, in a child process: under a command that
// prepares the child's surroundings (a private network namespace, sanitizer options
// read at the child's start), with a marker in its environment that tells the child
// run it is the inner one.

#include <string>
#include <string_view>
#include <vector>

namespace tarvexo::test {

// Whether this process is the inner run that `marker` names.
bool is_inner_run(std::string_view marker);

// Runs `wrapper` (a command whose last words run the rest of its arguments, such as
// `env NAME=value` or `unshare ... --`) with `env marker=1`, this test program and a
// filter naming the current test. A failure of the inner run is recorded here.
void rerun_current_test(std::vector<std::string> wrapper, std::string_view marker);

// Runs a program with this process's environment and waits for it: its exit status,
// 128 + the signal that ended it, or 127 when it could not be started.
int run_and_wait(const std::vector<std::string>& arguments);

}  // namespace tarvexo::test
