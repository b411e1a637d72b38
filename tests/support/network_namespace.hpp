#pragma once
// Tests that open real sockets run inside a private network (and mount) namespace,
// so that they never touch the machine's own network. The test program runs the
// current test again under `unshare`; inside, the loopback interface is brought up.
//
//   TEST(Suite, Name) {
//     TARVEXO_RUN_IN_PRIVATE_NETWORK();  // the outer run ends here
//     ... the test body, inside the namespace ...
//   }

#include <gtest/gtest.h>

namespace tarvexo::test {

enum class NamespaceRun {
  inside,       // this is the run inside the namespace: go on with the test
  finished,     // the inner run finished; a failure there was recorded here
  unavailable,  // no namespace can be made on this machine
};

NamespaceRun run_current_test_in_private_network();

}  // namespace tarvexo::test

#define TARVEXO_RUN_IN_PRIVATE_NETWORK()                                                   \
  do {                                                                                     \
    auto tarvexo_namespace_run_ = ::tarvexo::test::run_current_test_in_private_network();  \
    if (tarvexo_namespace_run_ == ::tarvexo::test::NamespaceRun::unavailable) {            \
      GTEST_SKIP() << "no private network namespace can be made here";                    \
    }                                                                                      \
    if (tarvexo_namespace_run_ == ::tarvexo::test::NamespaceRun::finished) return;         \
  } while (false)
