#pragma once

namespace telclock::platform {

// True when the program runs with privileges its caller lacks (set-user-id,
// set-group-id, file capabilities: the kernel's AT_SECURE). What the caller
// gives it then (its environment, the options that choose a device or shift
// the time) may name no device, file or time to the program.
bool RunsPrivileged();

// The value of the environment variable `name` when it is set to a text
// other than the empty one, else null; always null when RunsPrivileged.
const char* CallersSetting(const char* name);

}  // namespace telclock::platform
