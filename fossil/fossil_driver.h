// The seam between the FOSSIL interface library and a FOSSIL driver: the
// register record of one driver call and the driver that carries it out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telclock {

// The registers of one call of software interrupt 14h, in this order.
// AH and AL are the high and low bytes of AX (FossilHighByte, FossilLowByte).
struct FossilRegs {
  uint16_t ax = 0;
  uint16_t bx = 0;
  uint16_t cx = 0;
  uint16_t dx = 0;
  uint16_t bp = 0;
  uint16_t si = 0;
  uint16_t di = 0;
  uint16_t flags = 0;
  uint16_t ds = 0;
  uint16_t es = 0;
  bool operator==(const FossilRegs&) const = default;
};

// The memory that ES:DI (for function 04h: ES:CX) designates: the library's
// own buffer, which the driver reads (19h) or writes (18h, 1Bh, and the
// control-C flag of 04h). There are no segments here, so the library loads
// ES and the offset register with 0, the start of this buffer. The driver
// never touches a byte at or beyond `size`.
struct FossilBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
};

// A FOSSIL driver: carries out one call with the register meanings of the
// FOSSIL standard, revision 5. AH (the high byte of AX) is the function, DX
// the port where the function takes one. The driver answers in `regs`.
// Implementations: LinuxFossilDriver, and the recording driver of the tests.
class FossilDriver {
 public:
  virtual ~FossilDriver() = default;
  virtual void Call(FossilRegs& regs, FossilBuffer buffer) = 0;
  // Beside the FOSSIL functions: the system's errno behind the driver's last
  // refusal of function 04h for `port`, 0 when the last 04h for it was not
  // refused, or the driver does not say (the FOSSIL standard has no way to).
  virtual int InitRefusalErrno(int /*port*/) const { return 0; }
};

}  // namespace telclock
