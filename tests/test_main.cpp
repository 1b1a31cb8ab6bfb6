// The entry of every unit and interop test program. Like the program itself, a test
// process ends without running the libraries' exit handlers once its cases are done:
// the libraries linked in (the desktop toolkit, the Go runtime of the network bridge)
// still have threads and handlers of their own at that point, and their teardown at
// exit can fault after every case has passed.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check that would have run at exit (it ends the process itself on a leak).
  __lsan_do_leak_check();
#endif
  std::_Exit(rc);
}
