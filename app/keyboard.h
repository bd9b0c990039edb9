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
  // Counts every key typed until now as complete, so that a lone Esc among
  // them is the Esc key at the next poll rather than once a keyboard's wait
  // for what may follow it has passed. A wait calls it before its first
  // pass: a key that arrived before the wait (in a pause, while a command
  // was sent) is that wait's key from its first pass.
  virtual void SettleTypedKeys() {}
};

}  // namespace telclock
