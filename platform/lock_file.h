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
    kHeld,      // another live process holds it, or what is there is no lock file
    kUnlocked,  // the folder cannot take a lock file: no lock file at all
  };

  explicit DeviceLockFile(std::string folder = kLockFolder) : folder_(std::move(folder)) {}
  ~DeviceLockFile() { Release(); }
  DeviceLockFile(const DeviceLockFile&) = delete;
  DeviceLockFile& operator=(const DeviceLockFile&) = delete;

  // Takes the lock of `device_path`. The lock is made atomically: a
  // temporary file beside it, linked to the lock's name; temporary files of
  // that step that a process which has gone left behind are removed first.
  // A lock naming a live process is held, whatever its file's times, and so
  // is anything at the name that is not a lock file (a FIFO, a socket, a
  // device node: never opened, so that nothing there can hold the run). One
  // whose process is gone is stale, and so is one that names no process
  // (empty, unreadable, no process id, a folder, a symbolic link) and was
  // last changed more than a few seconds ago (its maker may still be about
  // to write its process id); a stale lock is removed and taken over by one
  // taker only, however many try at once.
  Outcome Acquire(std::string_view device_path);
  // Removes the lock file when it is ours and still names this process.
  void Release();

  bool locked() const { return locked_; }
  // The lock file's path of the last Acquire.
  const std::string& path() const { return path_; }
  // The holder found by an Acquire that gave kHeld (0: the text names none).
  pid_t holder() const { return holder_; }
  // What holds the device after an Acquire that gave kHeld, in words:
  // "process 1234", or the lock file and why it holds.
  const std::string& held_by() const { return held_by_; }
  // After an Acquire that gave kLocked by taking over a stale lock that
  // named no process: what that lock was ("empty", "a folder"); else empty.
  const std::string& taken_over() const { return taken_over_; }

 private:
  // Writes a temporary lock file of this process beside the lock; empty
  // when the folder cannot take it.
  std::string WriteTemporary() const;
  // Whether the process a lock names holds it: alive, and not an earlier
  // process of our own id.
  bool Holds(pid_t pid) const;

  std::string folder_;
  std::string path_;
  bool locked_ = false;
  pid_t holder_ = 0;
  std::string held_by_;
  std::string taken_over_;
};

}  // namespace telclock::platform
