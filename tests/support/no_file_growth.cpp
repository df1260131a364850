/*
 * The constructor saves the file-size limit and the SIGXFSZ handler, then lowers only the soft
 * limit; the destructor restores both.
 */
#include "no_file_growth.h"

#include <csignal>

namespace kavo::testing {

NoFileGrowth::NoFileGrowth() {
  ::getrlimit(RLIMIT_FSIZE, &saved_);
  saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved_;
  limit.rlim_cur = 1;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

NoFileGrowth::~NoFileGrowth() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  std::signal(SIGXFSZ, saved_handler_);
}

}  // namespace kavo::testing
