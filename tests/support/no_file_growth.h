#pragma once
// While one lives, this process may not write any file beyond its first byte (RLIMIT_FSIZE), as
// on a full disk: writes that would grow a file fail with EFBIG instead of ENOSPC, and SIGXFSZ
// is ignored meanwhile.
#include <sys/resource.h>

namespace kavo::testing {

class NoFileGrowth {
 public:
  NoFileGrowth();
  ~NoFileGrowth();
  NoFileGrowth(const NoFileGrowth&) = delete;
  NoFileGrowth& operator=(const NoFileGrowth&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
};

}  // namespace kavo::testing
