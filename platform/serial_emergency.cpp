#include "platform/serial_emergency.h"

#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace telclock::platform {

namespace {

// What the emergency paths need of an open device. A slot is published by
// storing its descriptor last and withdrawn by clearing it first.
struct EmergencySlot {
  std::atomic<bool> claimed{false};
  std::atomic<int> fd{-1};
  // A device's lock files: under its own name, and under the name of the
  // link it was reached through.
  std::atomic<bool> has_lock[2]{false, false};
  // The driver's serial settings to put back, where the run changed them.
  std::atomic<bool> has_serial{false};
  serial_struct serial{};
  termios earlier{};
  char lock_path[2][PATH_MAX]{};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr int kEmergencySlots = 8;
EmergencySlot g_emergency[kEmergencySlots];

}  // namespace

EmergencyRecord EmergencyRecord::Claim() {
  for (int i = 0; i < kEmergencySlots; ++i) {
    if (!g_emergency[i].claimed.exchange(true)) return EmergencyRecord(i);
  }
  return EmergencyRecord();
}

bool EmergencyRecord::NoteLock(std::string_view lock_path) {
  if (slot_ < 0) return false;
  EmergencySlot& slot = g_emergency[slot_];
  for (int i = 0; i < 2; ++i) {
    if (slot.has_lock[i].load()) continue;
    if (lock_path.size() >= sizeof slot.lock_path[i]) return false;
    std::memcpy(slot.lock_path[i], lock_path.data(), lock_path.size());
    slot.lock_path[i][lock_path.size()] = '\0';
    slot.has_lock[i].store(true);
    return true;
  }
  return false;
}

void EmergencyRecord::ForgetLock() {
  if (slot_ < 0) return;
  for (std::atomic<bool>& has_lock : g_emergency[slot_].has_lock) has_lock.store(false);
}

void EmergencyRecord::NoteDevice(int fd, const termios& earlier) {
  if (slot_ < 0) return;
  EmergencySlot& slot = g_emergency[slot_];
  slot.earlier = earlier;
  slot.earlier.c_cflag |= HUPCL;
  slot.fd.store(fd);
}

void EmergencyRecord::NoteSerialInfo(const serial_struct& earlier) {
  if (slot_ < 0) return;
  EmergencySlot& slot = g_emergency[slot_];
  slot.serial = earlier;
  slot.has_serial.store(true);
}

void EmergencyRecord::ForgetSerialInfo() {
  if (slot_ >= 0) g_emergency[slot_].has_serial.store(false);
}

void EmergencyRecord::Withdraw() {
  if (slot_ < 0) return;
  EmergencySlot& slot = g_emergency[slot_];
  slot.fd.store(-1);
  slot.has_serial.store(false);
  for (std::atomic<bool>& has_lock : slot.has_lock) has_lock.store(false);
  slot.claimed.store(false);
  slot_ = -1;
}

void EmergencyRestoreSerialDevices() {
  for (EmergencySlot& slot : g_emergency) {
    const int fd = slot.fd.exchange(-1);
    if (fd >= 0) {
      tcflush(fd, TCOFLUSH);
      if (slot.has_serial.exchange(false)) ioctl(fd, TIOCSSERIAL, &slot.serial);
      tcsetattr(fd, TCSANOW, &slot.earlier);
    }
    for (int i = 0; i < 2; ++i) {
      if (slot.has_lock[i].exchange(false)) unlink(slot.lock_path[i]);
    }
  }
}

}  // namespace telclock::platform
