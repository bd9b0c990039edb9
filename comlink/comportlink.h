// ComPortLink: the Transport of telclock, the modem on the first or second
// serial port. The port is always used with the one port specification
// "COMn:1200,n,8,1,ds0,cs0,cd0": 1200 bit/s, 8 data bits, no parity, 1 stop
// bit, no modem-control line waited for or watched, no flow control, every
// byte passed unchanged both ways, DTR and RTS raised exactly while open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/transport.h"
#include "platform/serial_device.h"

namespace telclock {

// The port specification text for Settings::port: "COM" + port +
// ":1200,n,8,1,ds0,cs0,cd0".
std::string PortSpecificationText(std::string_view port);

// The fields of a port specification text.
struct PortSpecification {
  std::string device;  // "COM1"
  platform::LineSettings line;
  // Time-outs in ms for DSR, CTS and carrier detect; 0 switches the watch off.
  int32_t dsr_timeout_ms = 0;
  int32_t cts_timeout_ms = 0;
  int32_t cd_timeout_ms = 0;
};

// Reads "DEVICE:speed,parity,data,stop" followed by any of the options dsN,
// csN, cdN. Returns nothing for a text of any other form, and for a line
// watch (a time-out other than 0), which the link does not offer.
std::optional<PortSpecification> ParsePortSpecification(std::string_view text);

// The Linux device of a port: COM1 is $TELCLOCK_COM1, else the build's
// TELCLOCK_COM1_DEVICE (/dev/ttyS0); COM2 is $TELCLOCK_COM2, else
// TELCLOCK_COM2_DEVICE (/dev/ttyS1). A variable set to the empty text counts
// as unset, and so does every variable when the program runs with privileges
// its caller lacks (set-user-id, file capabilities). The empty text for any
// other device name.
std::string ComDevicePath(std::string_view device);

class ComPortLink : public Transport {
 public:
  // Characters each of the receive queue and the transmit queue holds.
  static constexpr size_t kQueueSize = 512;

  // `device`, when not empty, is the serial device in place of the port's
  // own (--device); the port specification is still read and checked.
  explicit ComPortLink(std::string device = {}) : device_override_(std::move(device)) {}
  // Releases the port if the run did not close it (no drain).
  ~ComPortLink() override;
  ComPortLink(const ComPortLink&) = delete;
  ComPortLink& operator=(const ComPortLink&) = delete;

  // Opens the port for Settings::port and raises DTR and RTS; waits for no
  // modem-control line. Failures: RaiseError with err::kDeviceUnavailable (no
  // such port, not a terminal, in use), err::kPermissionDenied or
  // err::kOutOfMemory; the link stays closed.
  void Open(std::string_view port) override;
  // Reads and drops exactly the characters waiting when it starts; those that
  // arrive meanwhile stay queued. A failed read ends the discarding.
  void DiscardInput() override;
  // Queues one character for sending, waiting while the transmit queue is full.
  // Returns without waiting for it to leave the line.
  void SendChar(char c) override;
  // The number of characters in the receive queue, after taking in what the
  // device holds. The hot path of every polling loop: at most one read(2).
  int32_t CharsWaiting() override;
  // The oldest received character. A pending line error (57) or overflow (69)
  // is raised instead, both marks cleared and nothing taken; when the error
  // trap lets the run go on the result is the empty text. Waits while the
  // queue is empty, but not on a device that has vanished (empty text).
  std::string ReadChar() override;
  // The device's descriptor while the link is open and the device is there.
  int InputDescriptor() override;
  // DCD while the link is open, where the device reports it.
  std::optional<bool> Carrier() override;
  // Lets the transmit queue and the device's output drain (for no longer than
  // the queued characters take on the line, plus a second), pauses briefly
  // (not after a stop request), lowers DTR and RTS and releases the port.
  // Nothing when not open. Its waits sleep in the kernel.
  void Close() override;

  bool is_open() const { return open_; }
  // The port specification of the last Open.
  const std::string& specification() const { return specification_; }

 private:
  // Takes in what the device holds and passes on what it can send: the
  // background work of the port, done whenever the link is asked.
  void Pump();
  void Queue(uint8_t value, bool line_error);
  void PushOutput();
  // ReadChar's work; false when the read failed (or delivers nothing).
  bool TakeChar(uint8_t& out);

  std::string device_override_;
  platform::SerialDevice device_;
  bool open_ = false;
  std::string specification_;
  std::array<uint8_t, kQueueSize> receive_{};
  size_t receive_head_ = 0;
  size_t receive_count_ = 0;
  std::array<uint8_t, kQueueSize> transmit_{};
  size_t transmit_head_ = 0;
  size_t transmit_count_ = 0;
  bool overflow_ = false;
  bool line_error_ = false;
  int64_t last_output_ns_ = 0;  // monotonic time the device last took output
};

}  // namespace telclock
