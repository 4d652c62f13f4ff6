#pragma once
// How a test program ends. An engine that a test starts keeps its runtime threads to the end of
// the process; returning from main would destroy the process's static objects (asio's error
// categories among them) while those threads may still use them. The program ends instead
// without static destruction, after its output is flushed and, in an AddressSanitizer build,
// after the leak check that exit would have run.

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define PELVANE_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELVANE_TEST_LEAK_CHECK 1
#endif
#endif
#if defined(PELVANE_TEST_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace pelvane::test_support {

[[noreturn]] inline void end_test_process(int result) {
#if defined(PELVANE_TEST_LEAK_CHECK)
  if (__lsan_do_recoverable_leak_check() != 0 && result == 0) result = 1;
#endif
  std::fflush(nullptr);
  std::_Exit(result);
}

}  // namespace pelvane::test_support
