#pragma once

namespace telclock::platform {

// The value of the environment variable `name` when it is set to a text
// other than the empty one, else null. Also null whenever the program runs
// with privileges its caller lacks (set-user-id, set-group-id, file
// capabilities): the environment is then the caller's to choose, so it may
// name no device or clock file to the program.
const char* CallersSetting(const char* name);

}  // namespace telclock::platform
