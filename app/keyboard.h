// The keyboard, read without waiting.
#pragma once

#include <string>

namespace telclock {

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // One key from the keyboard buffer without waiting: the empty text when no
  // key is waiting, one character for an ordinary key, two (0 and the scan
  // code) for an extended key.
  virtual std::string PollKey() = 0;
};

}  // namespace telclock
