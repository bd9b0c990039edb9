/*
 * Puts one test, the kernel's AT_SECURE flag, in front of getenv, so a privileged run sees each
 * setting as unset.
 */
#include "platform/environment.h"

#include <stdlib.h>
#include <sys/auxv.h>

namespace telclock::platform {

bool RunsPrivileged() { return getauxval(AT_SECURE) != 0; }

const char* CallersSetting(const char* name) {
  if (RunsPrivileged()) return nullptr;
  const char* value = getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

}  // namespace telclock::platform
