#include "platform/environment.h"

#include <stdlib.h>

namespace telclock::platform {

const char* CallersSetting(const char* name) {
  const char* value = secure_getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

}  // namespace telclock::platform
