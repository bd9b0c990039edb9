// The byte link to the modem: the one seam of the application with two
// implementations, ComPortLink (telclock) and FossilLink (telclkfd).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telclock {

class Transport {
 public:
  virtual ~Transport() = default;

  // Brings the link up for Settings::port. Failures go to RaiseError (or, in
  // FossilLink, end the run with its own message).
  virtual void Open(std::string_view port) = 0;
  // Throws away what the modem has sent so far.
  virtual void DiscardInput() = 0;
  // Sends one character, nothing added before or after it.
  virtual void SendChar(char c) = 0;
  // The number of received characters waiting (tested only for being non-zero).
  virtual int32_t CharsWaiting() = 0;
  // The oldest received character as a one-character text, or the empty text
  // when nothing was delivered (FossilLink with nothing there; a read of
  // ComPortLink that failed and was let go on by the error trap).
  virtual std::string ReadChar() = 0;
  // The descriptor that becomes readable when a character may have arrived,
  // for the idle wait between passes (IdleWait); -1 when there is none to
  // wait on (the link is not open or has gone), which leaves that wait to
  // its time. Never asked on a pass that found something.
  virtual int InputDescriptor() { return -1; }
  // The modem's carrier detect line, where the link can tell (a
  // pseudo-terminal cannot); nothing otherwise. For the link's trace.
  virtual std::optional<bool> Carrier() { return std::nullopt; }
  // Releases the link. Does no harm when it was never opened or is closed
  // already. FossilLink's Close ends the run (its shutdown).
  virtual void Close() = 0;
};

}  // namespace telclock
