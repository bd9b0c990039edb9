/*
 * Raised codes go to one shared handler or, while it is empty, end the run by exception.
 */
#include "app/errors.h"

#include <utility>

namespace telclock {

namespace {
// Built on first call, so static initialization order does not matter.
ErrorHandler& Trap() {
  static ErrorHandler handler;
  return handler;
}
}  // namespace

void EndRun(int status) { throw RunEnded{status}; }

ErrorHandler InstallErrorTrap(ErrorHandler handler) {
  return std::exchange(Trap(), std::move(handler));
}

void RaiseError(int16_t code) {
  if (Trap()) {
    Trap()(code);
    return;
  }
  EndRun(code);
}

}  // namespace telclock
