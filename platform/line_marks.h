// The decoder of the line-error marks that the kernel puts into a terminal's
// input when PARMRK and INPCK are set (and IGNPAR, IGNBRK, BRKINT are clear):
//   \377 \0 c    the character c arrived with a framing or parity error
//   \377 \0 \0   a break condition
//   \377 \377    a real FFh
// Everything else is a character as it arrived. A mark may be split across two
// reads; the decoder keeps the part it has seen until the rest comes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telclock::platform {

class LineMarkDecoder {
 public:
  // Decodes `size` bytes as read from the device and calls
  // sink(uint8_t value, bool line_error) once per received character, in order.
  // A break is the value 0 with line_error set.
  template <typename Sink>
  void Decode(const uint8_t* bytes, size_t size, Sink&& sink) {
    for (size_t i = 0; i < size; ++i) {
      const uint8_t b = bytes[i];
      switch (state_) {
        case State::kPlain:
          if (b == 0xFF) {
            state_ = State::kAfterMark;
          } else {
            sink(b, false);
          }
          break;
        case State::kAfterMark:
          if (b == 0xFF) {
            state_ = State::kPlain;
            sink(uint8_t{0xFF}, false);
          } else if (b == 0x00) {
            state_ = State::kAfterMarkZero;
          } else {
            // Not a sequence the kernel makes; keep both bytes rather than lose one.
            state_ = State::kPlain;
            sink(uint8_t{0xFF}, false);
            sink(b, false);
          }
          break;
        case State::kAfterMarkZero:
          state_ = State::kPlain;
          sink(b, true);
          break;
      }
    }
  }

  // Forgets a partly seen mark (after the device's input was flushed).
  void Reset() { state_ = State::kPlain; }

  // True when the last bytes decoded ended inside a mark.
  bool InsideMark() const { return state_ != State::kPlain; }

 private:
  enum class State : uint8_t { kPlain, kAfterMark, kAfterMarkZero };
  State state_ = State::kPlain;
};

}  // namespace telclock::platform
