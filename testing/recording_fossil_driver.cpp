/*
 * Answers each FOSSIL call by the function number in AH, writing the reply into the caller's
 * registers and buffer. The public fields are the port's state, shared by the calls: 18h uses up
 * input, while 19h appends to output and raises transmit_pending, which 1Bh lowers again. Each
 * call is recorded as it came and as it was answered, and Functions and Count read that record.
 */
#include "testing/recording_fossil_driver.h"

#include <algorithm>
#include <cstring>

namespace telclock::testing {

namespace {
void PutWord(uint8_t* record, size_t offset, uint16_t value) {
  record[offset] = static_cast<uint8_t>(value & 0xFF);
  record[offset + 1] = static_cast<uint8_t>(value >> 8);
}
}  // namespace

void RecordingFossilDriver::Call(FossilRegs& regs, FossilBuffer buffer) {
  // The hook runs before any state is read, so what it changes in the driver's fields already
  // counts for this call.
  if (on_call) on_call(regs);
  RecordedFossilCall call;
  call.in = regs;
  call.buffer_size = buffer.size;
  if (buffer.data != nullptr) call.buffer.assign(reinterpret_cast<char*>(buffer.data), buffer.size);

  const int function = regs.ax >> 8;
  const uint8_t al = regs.ax & 0xFF;
  const uint16_t status = static_cast<uint16_t>(line_status << 8 | modem_status);
  // Capped so that a transmit_pending above transmit_size gives 0 free instead of wrapping round.
  const uint16_t transmit_free = transmit_size - std::min(transmit_pending, transmit_size);
  switch (function) {
    case 0x00:
      line_settings = al;
      regs.ax = status;
      break;
    case 0x03:
      regs.ax = status;
      break;
    case 0x04:
      regs.ax = init_answer;
      if (init_answer == 0x1954) regs.bx = 0x051B;
      break;
    case 0x10:
      regs.ax = ctrl_ck_seen ? 1 : 0;
      ctrl_ck_seen = false;
      break;
    case 0x13:
      screen += static_cast<char>(al);
      break;
    case 0x18: {
      // Input beyond the smallest of the three stays queued for the next call.
      const size_t n = std::min({size_t{regs.cx}, buffer.size, input.size()});
      if (n > 0) std::memcpy(buffer.data, input.data(), n);
      input.erase(0, n);
      regs.ax = static_cast<uint16_t>(n);
      break;
    }
    case 0x19: {
      size_t n = std::min({size_t{regs.cx}, buffer.size, size_t{transmit_free}});
      if (!take_limits.empty()) {
        // A negative limit takes nothing. The entry is used up even when less than it would fit.
        n = std::min(n, static_cast<size_t>(std::max(take_limits.front(), 0)));
        take_limits.pop_front();
      }
      if (n > 0) output.append(reinterpret_cast<char*>(buffer.data), n);
      transmit_pending = static_cast<uint16_t>(transmit_pending + n);
      regs.ax = static_cast<uint16_t>(n);
      break;
    }
    case 0x1B: {
      // Draining comes first, so the free space is worked out anew below: 100 pending with a drain
      // of 30 leaves 70, and 4026 of 4096 free.
      transmit_pending -= std::min(transmit_pending, drain_per_info);
      // AX then keeps the value the caller passed in.
      if (!writes_info) break;
      uint8_t record[19] = {};
      PutWord(record, 0, sizeof record);
      record[2] = 5;
      PutWord(record, 8, receive_size);
      PutWord(record, 10, static_cast<uint16_t>(receive_size - std::min<size_t>(input.size(), receive_size)));
      PutWord(record, 12, transmit_size);
      PutWord(record, 14, transmit_size - std::min(transmit_pending, transmit_size));
      record[16] = 80;
      record[17] = 25;
      record[18] = line_settings;
      const size_t n = std::min({size_t{regs.cx}, buffer.size, sizeof record});
      if (n > 0) std::memcpy(buffer.data, record, n);
      regs.ax = static_cast<uint16_t>(n);
      break;
    }
    default:
      break;
  }
  if (scribbles) {
    // This call is not in the list yet, so n is its index there: the third call gets CX = 2002h.
    // AX is left alone, as it carries the answer.
    const uint16_t n = static_cast<uint16_t>(calls.size());
    if (function != 0x04) regs.bx = 0x1000 + n;
    regs.cx = 0x2000 + n;
    regs.bp = 0x3000 + n;
    regs.si = 0x4000 + n;
    regs.di = 0x5000 + n;
    regs.flags = 0x6000 + n;
    regs.ds = 0x7000 + n;
    regs.es = 0x8000 + n;
  }
  call.out = regs;
  if (buffer.data != nullptr) call.buffer_out.assign(reinterpret_cast<char*>(buffer.data), buffer.size);
  calls.push_back(std::move(call));
}

std::vector<int> RecordingFossilDriver::Functions() const {
  std::vector<int> functions;
  for (const auto& call : calls) functions.push_back(call.Function());
  return functions;
}

int RecordingFossilDriver::Count(int function) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                        [&](const RecordedFossilCall& c) { return c.Function() == function; }));
}

}  // namespace telclock::testing
