// The UUCP-style lock file of a serial device, the convention that the serial
// terminal programs keep: /run/lock/LCK..<name> holds the process id of its
// owner in ten characters, right-aligned, and a newline. It is taken before
// the device is opened and removed when the device is released, so that such
// a program and ours keep out of each other's way (flock alone does not stop
// a program that only looks at the lock file).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

namespace telclock::platform {

// The folder of the lock files.
inline constexpr const char* kLockFolder = "/run/lock";

// The lock file's name for a device path: below /dev the rest of the path
// with '/' as '_' (/dev/ttyS0 gives LCK..ttyS0, /dev/pts/3 LCK..pts_3),
// elsewhere the last part of the path.
std::string LockFileName(std::string_view device_path);

// The process a lock file's text names: the decimal number, blanks around it
// allowed (the old binary form of four bytes too); 0 when it names none.
pid_t LockHolderFromText(std::string_view text);

class DeviceLockFile {
 public:
  enum class Outcome {
    kLocked,    // ours now
    kHeld,      // another live process holds it (or its text names no process)
    kUnlocked,  // the folder cannot take a lock file: no lock file at all
  };

  explicit DeviceLockFile(std::string folder = kLockFolder) : folder_(std::move(folder)) {}
  ~DeviceLockFile() { Release(); }
  DeviceLockFile(const DeviceLockFile&) = delete;
  DeviceLockFile& operator=(const DeviceLockFile&) = delete;

  // Takes the lock of `device_path` (the device's own path, links resolved).
  // The lock is made atomically: a temporary file beside it, linked to the
  // lock's name. A lock naming a live process is held, whatever its file's
  // times; one whose process is gone is stale, and is removed and taken
  // over by one taker only, however many try at once.
  Outcome Acquire(std::string_view device_path);
  // Removes the lock file when it is ours and still names this process.
  void Release();

  bool locked() const { return locked_; }
  // The lock file's path of the last Acquire.
  const std::string& path() const { return path_; }
  // The holder found by an Acquire that gave kHeld (0: the text names none).
  pid_t holder() const { return holder_; }

 private:
  // Writes a temporary lock file of this process beside the lock; empty
  // when the folder cannot take it.
  std::string WriteTemporary() const;
  // Whether the process a lock names holds it: alive, or no process at all.
  bool Holds(pid_t pid) const;

  std::string folder_;
  std::string path_;
  bool locked_ = false;
  pid_t holder_ = 0;
};

}  // namespace telclock::platform
