// R's user interrupt (Ctrl-C) for the drivers that run on worker threads.
// The drivers never call R: they take a stop check, which only the calling
// thread asks while the workers run, and end with quillon::Interrupted once
// every worker is joined. This file supplies the check and turns that ending
// back into R's own interrupt.
#ifndef QUILLON_HOST_INTERRUPT_H_
#define QUILLON_HOST_INTERRUPT_H_

#include <Rcpp.h>

#include "model/worker_threads.h"

namespace quillon {
namespace host {

// Whether the user has interrupted R. A pending interrupt is taken inside
// R_ToplevelExec, so the jump it makes ends there instead of unwinding
// through C++ frames; R's state is left as after any handled interrupt.
inline bool IsUserInterrupt() {
  auto check = [](void*) { R_CheckUserInterrupt(); };
  return R_ToplevelExec(check, nullptr) == FALSE;
}

inline StopCheck UserInterruptCheck() { return StopCheck(IsUserInterrupt); }

// Runs `run` (a driver's Fit or Run); if it was interrupted, the frame that
// called the routine raises R's interrupt once its C++ objects are gone.
template <typename Run>
void RunInterruptible(Run run) {
  try {
    run();
  } catch (const Interrupted&) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace host
}  // namespace quillon

#endif  // QUILLON_HOST_INTERRUPT_H_
