// The platform layer's tests. Started with --hold-lock or --take-lock, the
// program is instead the second process that the lock tests need.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "store_files.h"
#include "support.h"

namespace {

using vaultkeep::os::LockFile;
using vaultkeep::os::Wait;

// --hold-lock LOCK READY MS: takes the lock, creates READY, holds the lock for
// MS milliseconds or until READY is removed, and exits without letting go of
// it: the system must.
int hold_lock(const char* lock, const char* ready, const char* milliseconds) {
  LockFile file;
  Wait outcome = Wait::timed_out;
  if (vaultkeep::os::open_lock_file(lock, file) ||
      vaultkeep::os::lock_exclusively(file, std::chrono::seconds(10), layer_test::never, outcome) ||
      outcome != Wait::taken) {
    return 2;
  }
  // No test assertions here: there is no test case to report to.
  if (vaultkeep::os::create_privately(ready, {}, 0600)) return 2;
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(milliseconds));
  for (;;) {
    vaultkeep::os::File still;
    if (vaultkeep::os::open_for_identity(ready, still) ||
        std::chrono::steady_clock::now() >= until) {
      break;
    }
    layer_test::pause_for(std::chrono::milliseconds(10));
  }
  std::_Exit(0);
}

// --take-lock LOCK MS: exits 0 when it got the lock within MS milliseconds,
// 1 when it gave up waiting, 2 on failure.
int take_lock(const char* lock, const char* milliseconds) {
  LockFile file;
  Wait outcome = Wait::timed_out;
  if (vaultkeep::os::open_lock_file(lock, file) ||
      vaultkeep::os::lock_exclusively(file, std::chrono::milliseconds(std::atoi(milliseconds)),
                                      layer_test::never, outcome)) {
    return 2;
  }
  return outcome == Wait::taken ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  layer_test::program = argv[0];
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--hold-lock" && argc == 5) return hold_lock(argv[2], argv[3], argv[4]);
  if (mode == "--take-lock" && argc == 4) return take_lock(argv[2], argv[3]);
  doctest::Context context(argc, argv);
  return context.run();
}
