/*
 * Works out the path and the text of the lock that a serial program keeps on a device, for a test
 * to compare.
 */
#include "tests/harness/lock_files.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace telclock::e2e {

bool LockFolderWritable() { return access(kLockFolder, W_OK) == 0; }

std::string LockPathOf(const std::string& device) {
  const std::string real = std::filesystem::canonical(device).string();
  // Drops "/dev/": /dev/pts/3 ends as LCK..pts_3.
  std::string name = real.substr(5);
  for (char& ch : name) {
    if (ch == '/') ch = '_';
  }
  return std::string(kLockFolder) + "/LCK.." + name;
}

std::string LockTextOf(pid_t pid) {
  char text[32];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

}  // namespace telclock::e2e
