// A FOSSIL driver for Linux: serves ports 0 to 7 on terminal devices with the
// register meanings of the FOSSIL standard, revision 5, for every function
// that the FOSSIL interface library uses.
//
// Port n is the device $TELCLKFD_PORTn, else /dev/ttySn (see DevicePath). Function 04h opens it
// (exclusive use, raw, 1200 8N1, DTR and RTS raised); 05h closes it, which
// puts the device's earlier settings back and hangs up. Each open port has a
// receive and a transmit buffer of kBufferSize bytes of the driver's own,
// filled from and drained to the device without waiting at every call for
// that port; the information record (1Bh) reports them as they are.
//
// A port that was never opened (or has been released) answers without
// touching any device: 05h and 06h do nothing, counts are 0, 1Bh writes
// nothing. A device that vanishes while open (a USB modem unplugged, the
// other side of a pseudo-terminal closed) is silence: nothing arrives, what
// is written goes nowhere, carrier is off, and 05h still releases it.
//
// 13h writes to the Console, with CR, LF and CR LF each one line end. 14h
// (watchdog) is accepted, but this driver never reboots the machine; 17h
// (reboot) is refused and returns doing nothing.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "fossil/fossil_driver.h"

namespace telclock {

class Console;

class LinuxFossilDriver : public FossilDriver {
 public:
  static constexpr int kPorts = 8;
  static constexpr size_t kBufferSize = 4096;

  // `device`, when not empty, is the device of every port in place of
  // DevicePath's (--device: the run opens one port).
  explicit LinuxFossilDriver(Console& console, std::string device = {});
  // Releases every port still open.
  ~LinuxFossilDriver() override;
  LinuxFossilDriver(const LinuxFossilDriver&) = delete;
  LinuxFossilDriver& operator=(const LinuxFossilDriver&) = delete;

  void Call(FossilRegs& regs, FossilBuffer buffer) override;
  // The errno of the device's refusal to open (or set up) the port.
  int InitRefusalErrno(int port) const override;

  // The descriptor of port 0 to 7's device while it is open and there, else
  // -1: what the program's idle wait sleeps on. Not a driver function, and
  // no call of the FOSSIL interface: the port's buffers stay as they are.
  int InputDescriptor(int port) const;
  // The carrier detect of port 0 to 7's device while it is open and reports
  // it (a pseudo-terminal does not), else nothing: for the link's trace. As
  // InputDescriptor, no call of the FOSSIL interface.
  std::optional<bool> Carrier(int port);

  // The device of port 0 to 7: $TELCLKFD_PORTn when set and not empty (and
  // the program does not run with privileges its caller lacks), else the
  // build's TELCLKFD_PORT_PREFIX followed by n (/dev/ttySn).
  static std::string DevicePath(int port);

 private:
  struct Port;
  void ShowCharacter(uint8_t c);

  Console& console_;
  std::string device_;
  bool after_carriage_return_ = false;
  std::array<std::unique_ptr<Port>, kPorts> ports_;
  std::array<int, kPorts> init_refusals_{};
};

}  // namespace telclock
