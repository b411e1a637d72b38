#pragma once
// Tests that run a process out of file descriptors on purpose. UndefinedBehavior-
// Sanitizer's dynamic type check opens a pipe for each object type it has not met
// before; with no descriptor left it cannot, and reports the object as one with an
// invalid vptr. So the process that runs short starts with that one check off, by
// options the sanitizer reads when the process starts (AddressSanitizer and every
// other check stay on); a build without the sanitizers ignores them.
//
//   TEST(Suite, Name) {
//     TARVEXO_RUN_WHERE_DESCRIPTORS_RUN_OUT();  // the outer run ends here
//     ... the test body, in a child run of this test ...
//   }
//
// A test that runs another program short gives it the same options:
//   set_environment_variable(environment, "UBSAN_OPTIONS", descriptor_shortage_ubsan_options());

#include <string>

namespace tarvexo::test {

// This process's UBSAN_OPTIONS, and the dynamic type check off.
std::string descriptor_shortage_ubsan_options();

// True in the child run, where descriptors may run out; false in the outer run,
// which has run the test in a child and recorded its outcome.
bool run_current_test_where_descriptors_run_out();

}  // namespace tarvexo::test

#define TARVEXO_RUN_WHERE_DESCRIPTORS_RUN_OUT()                                     \
  do {                                                                              \
    if (!::tarvexo::test::run_current_test_where_descriptors_run_out()) return;     \
  } while (false)
