// A serial device (any terminal device: a UART, a USB modem, a pseudo-terminal)
// driven for a modem link. This is the one place that calls termios and ioctl
// for serial devices. The device is opened without waiting for carrier, for
// exclusive use (its lock files and flock), in raw mode with the given line
// settings; releasing it discards output still pending and puts its earlier
// settings back (with HUPCL set, so that the release hangs up). An active
// system console and the program's own terminal are refused before they are
// opened.
//
// A USB adapter whose driver has a receive latency timer (FTDI's, 16 ms by
// default) holds what it receives for up to that long before it passes it
// on; while the device is open its driver is asked for the shortest timer
// (ASYNC_LOW_LATENCY, which any user of the port may set: 1 ms), and the
// release puts the driver's earlier flags back.
//
// Requests that a device lacks (a pseudo-terminal has no modem-control lines
// and no line counters) are skipped quietly. A device that vanishes while open
// (a USB modem unplugged) is silence: reads deliver nothing, writes take
// nothing, and Release still succeeds. Every system call is retried on EINTR.
#pragma once

#include <linux/serial.h>
#include <termios.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/forbidden_devices.h"
#include "platform/line_marks.h"
#include "platform/lock_file.h"
#include "platform/serial_emergency.h"

namespace telclock::platform {

enum class Parity : uint8_t { kNone, kOdd, kEven };

struct LineSettings {
  int32_t speed = 1200;  // bits per second, one of the standard rates (50 to 4000000)
  int data_bits = 8;     // 5 to 8
  Parity parity = Parity::kNone;
  int stop_bits = 1;     // 1 or 2
  bool rts_cts = false;          // CTS holds output back, RTS tells the peer to wait
  bool xon_xoff_output = false;  // an XOFF received holds output until XON
  bool xon_xoff_input = false;   // XOFF and XON are sent as the input fills and empties
};

// The modem-status lines, as the device reports them.
struct ModemStatus {
  bool cts = false;
  bool dsr = false;
  bool dcd = false;
  bool ri = false;
};

// The driver's running counts of line events since it began counting.
struct LineCounters {
  uint32_t framing = 0;
  uint32_t parity = 0;
  uint32_t overrun = 0;         // the receiver's own overrun
  uint32_t buffer_overrun = 0;  // characters the kernel dropped for want of room
  uint32_t breaks = 0;
};

// The program's numbered error code for an errno met while opening or setting
// up a serial device: no such device or not a terminal, or in use, is
// err::kDeviceUnavailable (68); no permission is err::kPermissionDenied (70);
// no memory is err::kOutOfMemory (7); anything else is 68 as well.
int16_t SerialErrorCode(int errno_value);

// The raw-mode termios for the line settings, built on `base` (its control
// characters and line discipline are kept): no input or output processing,
// no echo, no signals, PARMRK and INPCK for line-error marks, CLOCAL, CREAD and
// HUPCL, reads that return what is there. Returns nothing when a setting is
// outside what a terminal can be given.
std::optional<termios> RawTermios(const termios& base, const LineSettings& settings);

// Whether the terminal device at `device` (its own path, links resolved) has
// a driver with a receive latency timer: a `latency_timer` attribute of the
// device under `tty_class` (/sys/class/tty).
bool HasReceiveLatencyTimer(std::string_view tty_class, std::string_view device);

class SerialDevice {
 public:
  // Most bytes taken from the kernel by one Receive.
  static constexpr size_t kReadChunk = 4096;

  SerialDevice() = default;
  ~SerialDevice() { Release(); }
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Opens `path` (O_RDWR | O_NOCTTY | O_NONBLOCK), takes it for exclusive use
  // (its lock file under its own name, and under the name given where that
  // is a link's below /dev; flock; TIOCEXCL), saves its termios and applies
  // the line
  // settings. Returns 0, or the error code (SerialErrorCode) with the device
  // left as it was and nothing open; the run's report notes the device and
  // the cause. A device that the forbidden lists name (by default those of
  // this process: the system console, its own terminal) is refused as in use
  // (68) before it is opened. A device already open is released first.
  int16_t Open(const std::string& path, const LineSettings& settings);
  int16_t Open(const std::string& path, const LineSettings& settings,
               const ForbiddenDevices& forbidden);
  // Changes the line settings of the open device. Returns 0 or the error code.
  int16_t Apply(const LineSettings& settings);
  // Discards output still pending (so that close never waits for output
  // that cannot leave), restores the earlier termios (HUPCL kept set),
  // unlocks and closes. Does nothing when nothing is open.
  void Release();

  bool is_open() const { return fd_ >= 0; }
  // True once the device has hung up under us (read end of file, EIO).
  bool vanished() const { return vanished_; }
  int fd() const { return fd_; }
  // True while the driver's receive latency timer is at its shortest for
  // the run (see above).
  bool receive_latency_lowered() const { return serial_changed_; }
  // The errno behind the last failed Open or Apply.
  int last_errno() const { return last_errno_; }
  const LineSettings& settings() const { return settings_; }

  // One non-blocking read of what the kernel holds (at most kReadChunk bytes),
  // decoded: calls sink(uint8_t value, bool line_error) per character received.
  // Returns the number of bytes read from the device, 0 when nothing was there
  // or the device is gone. No allocation; no system call once it has vanished.
  template <typename Sink>
  size_t Receive(Sink&& sink) {
    const size_t n = ReadRaw();
    if (n != 0) {
      decoder_.Decode(chunk_.data(), n, sink);
      if (counts_lines_) NoteLineCounters();
    }
    return n;
  }
  // True when the driver's overrun counts have grown since the last call (or
  // since Open); read after each Receive that got data. Always false on a
  // device that keeps no counts.
  bool TakeOverrun() { return std::exchange(overrun_seen_, false); }

  // Non-blocking write: returns how many bytes the device accepted (0 when its
  // output is full or it is gone).
  size_t Write(const uint8_t* data, size_t size);

  void SetDtr(bool on);
  void SetRts(bool on);
  void SetDtrRts(bool on);  // both lines in one request
  // The modem-status lines; nothing when the device has none.
  std::optional<ModemStatus> GetModemStatus();
  // The driver's line counters; nothing when it keeps none.
  std::optional<LineCounters> GetLineCounters();
  void SetBreak(bool on);
  // Drops what was received and not yet read (including a partly read mark).
  void FlushInput();
  // Drops what was written and not yet sent.
  void FlushOutput();
  // Waits until everything written has left the device, asleep in the kernel
  // for a slice between its looks at the output queue. Ends early when the
  // device vanishes or a stop of the run is requested (StopRequested), so that
  // a signal is never held up by output that cannot go, and at `give_up_ns`
  // on CLOCK_MONOTONIC when that is not 0 (output held back for good).
  void Drain(int64_t give_up_ns = 0);
  // Bytes the kernel holds for reading (line-error marks counted as bytes),
  // and bytes written but not yet sent; 0 when unknown.
  int32_t InputQueued();
  int32_t OutputQueued();

 private:
  size_t ReadRaw();
  void NoteLineCounters();
  // The device hung up under us: silence from now on, and its lock file goes.
  void MarkVanished();
  // Removes the lock file and withdraws the emergency record, as one step to
  // the stop signals.
  void WithdrawRecord();
  // Asks a driver with a receive latency timer for its shortest; nothing on
  // any other device, or where the driver refuses.
  void LowerReceiveLatency(const std::string& device);
  // Puts the driver's earlier serial flags back where the run changed them.
  void RestoreSerialInfo();
  void ModemControl(unsigned long request, int bits);
  // Notes an errno of a request on the open device: EIO means it vanished.
  void NoteFailure(int errno_value);
  int16_t Fail(int errno_value);
  // Fail, with the cause for the run's report: the words given, or the
  // system's reason for errno_value when there are none.
  int16_t Refuse(int errno_value, std::string_view cause);

  int fd_ = -1;
  EmergencyRecord emergency_;
  bool vanished_ = false;
  bool have_saved_ = false;
  bool serial_changed_ = false;
  serial_struct serial_saved_{};
  bool counts_lines_ = false;
  bool overrun_seen_ = false;
  uint32_t overruns_ = 0;
  int last_errno_ = 0;
  termios saved_{};
  LineSettings settings_{};
  std::string path_tried_;  // of the last Open
  LineMarkDecoder decoder_;
  DeviceLockFile lock_;       // under the device's own name
  DeviceLockFile link_lock_;  // under the name given, when a link's
  std::array<uint8_t, kReadChunk> chunk_{};
};

}  // namespace telclock::platform
