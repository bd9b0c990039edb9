// A FOSSIL driver for unit tests: it answers the library's calls as a driver
// with one port would, from buffers and settings that the test sets, and
// records every call with its registers and its buffer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fossil/fossil_driver.h"

namespace telclock::testing {

struct RecordedFossilCall {
  FossilRegs in;        // the registers as the driver received them
  FossilRegs out;       // and as it answered
  size_t buffer_size = 0;
  std::string buffer;   // the buffer's bytes as the driver received them
  std::string buffer_out;  // and as it left them
  int Function() const { return in.ax >> 8; }
  // A 16-bit little-endian word of the buffer as the driver left it.
  int Word(size_t offset) const {
    return static_cast<uint8_t>(buffer_out[offset + 1]) * 256 + static_cast<uint8_t>(buffer_out[offset]);
  }
};

class RecordingFossilDriver : public FossilDriver {
 public:
  void Call(FossilRegs& regs, FossilBuffer buffer) override;
  int InitRefusalErrno(int /*port*/) const override { return init_refusal_errno; }

  // AX that 04h answers; any value but 1954h is a port the driver lacks.
  uint16_t init_answer = 0x1954;
  // What InitRefusalErrno answers, for every port.
  int init_refusal_errno = 0;
  // 03h (and 00h) answer AH = line_status, AL = modem_status.
  uint8_t line_status = 0x60;   // transmit holding and shift registers empty
  uint8_t modem_status = 0xB8;  // carrier, DSR, CTS, and bit 3
  // 10h answers AX = 1 once when this is set, and clears it.
  bool ctrl_ck_seen = false;
  // 1Bh writes the information record; when false it writes nothing.
  bool writes_info = true;
  uint16_t receive_size = 4096;
  uint16_t transmit_size = 4096;
  // Characters taken by 19h that have not left yet; each 1Bh call first lets
  // up to drain_per_info of them go.
  uint16_t transmit_pending = 0;
  uint16_t drain_per_info = 0;
  // 19h takes what fits, but at most the front of this list (then removed).
  std::deque<int> take_limits;
  // The settings byte of the record; 00h sets it.
  uint8_t line_settings = 0x83;
  // When set, every answer puts call-numbered values in BX (not for 04h), CX,
  // BP, SI, DI, the flags, DS and ES, so that tests see what is carried over.
  bool scribbles = false;
  // Runs at the start of every call.
  std::function<void(const FossilRegs&)> on_call;

  std::string input;   // received characters, oldest first, read by 18h
  std::string output;  // everything 19h took
  std::string screen;  // the characters of 13h
  std::vector<RecordedFossilCall> calls;

  // The function numbers of the recorded calls, in order.
  std::vector<int> Functions() const;
  int Count(int function) const;
};

}  // namespace telclock::testing
