// The emergency records of the open serial devices: what a signal handler
// needs to put a device's earlier settings back and remove its lock file
// while the program may be anywhere (a second stop signal, a crash). The
// records live in plain static storage; every function here is
// async-signal-safe apart from the caller's own use of them.
#pragma once

#include <linux/serial.h>
#include <termios.h>

#include <string_view>

namespace telclock::platform {

// One record of the fixed table. A device takes one before its opening
// begins and fills it in as the opening goes on, so that a signal at any
// step puts back what the steps before it did.
class EmergencyRecord {
 public:
  // Claims a free record; without one (all taken) every call below does
  // nothing and the device has no emergency restore.
  static EmergencyRecord Claim();

  EmergencyRecord() = default;

  bool claimed() const { return slot_ >= 0; }
  // Names a lock file to remove, of the two a record holds (the device's
  // own name's and its link's); false (nothing noted) when its path does not
  // fit the record or both are noted already.
  bool NoteLock(std::string_view lock_path);
  // The lock files are no longer ours to remove (gone, or taken by another).
  void ForgetLock();
  // Publishes the open device: its descriptor and the settings to put back
  // (HUPCL is added, so that the process's end hangs up). Published before
  // the settings change, descriptor last.
  void NoteDevice(int fd, const termios& earlier);
  // The driver's earlier serial settings (TIOCGSERIAL), to be put back with
  // TIOCSSERIAL: noted before the run changes them.
  void NoteSerialInfo(const serial_struct& earlier);
  // The earlier serial settings are back: nothing to put back any more.
  void ForgetSerialInfo();
  // Gives the record back, its descriptor cleared first: it must never name a
  // descriptor whose number may be given to another file.
  void Withdraw();

 private:
  explicit EmergencyRecord(int slot) : slot_(slot) {}
  int slot_ = -1;
};

// For the emergency paths, async-signal-safe: puts the earlier settings back
// on every serial device still open (pending output discarded, the driver's
// serial settings where the run changed them, HUPCL kept so that the
// process's end hangs up) and removes their lock files. The devices
// stay open; the process is to end.
void EmergencyRestoreSerialDevices();

}  // namespace telclock::platform
