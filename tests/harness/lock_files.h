// The serial programs' lock files (UUCP style, in /run/lock) as a test reads
// them.
#pragma once

#include <sys/types.h>

#include <string>

namespace telclock::e2e {

inline constexpr const char* kLockFolder = "/run/lock";

// True when this process may make lock files, so the programs' can be read.
bool LockFolderWritable();

// The lock file of a device as the serial programs name it: below /dev the
// rest of its real path with '/' as '_'. The device must exist.
std::string LockPathOf(const std::string& device);

// What a lock file of the process holds: its id in ten columns and a line end.
std::string LockTextOf(pid_t pid);

}  // namespace telclock::e2e
