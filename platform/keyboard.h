// The keyboard on standard input: keys read without waiting, escape sequences
// turned into the PC's extended keys.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/keyboard.h"

namespace telclock::platform {

class TerminalKeyboard final : public Keyboard {
 public:
  // When `fd` is a terminal (and this process is not in the background on
  // it): non-canonical input without echo, no flow control, no CR
  // translation, signals kept (Ctrl-C is SIGINT) but the suspend character
  // off; reads return at once. Otherwise no key is ever waiting.
  explicit TerminalKeyboard(int fd = 0);
  ~TerminalKeyboard() override;

  // The empty text when no key is waiting; one character for an ordinary key;
  // "\0" and a PC scan code for an escape sequence (arrows, function keys).
  // A lone Esc is the Esc key once nothing has followed it for 50 ms. Never
  // waits. On a hang-up (POLLHUP, EIO) it reads no more, and only keys that
  // came before it are given. After the process was continued (SIGCONT), the settings are
  // applied again first.
  std::string PollKey() override;
  // What the terminal holds now is taken in as typed before the call: an
  // Esc among it, alone or at the start of a sequence that has not come
  // whole, is complete at the next poll, without the 50 ms.
  void SettleTypedKeys() override;

  // Puts the terminal's input settings back as they were, unless the run is
  // in the background by now (the foreground job's settings are left alone);
  // idempotent.
  void Restore();

  // After the process was continued (SIGCONT) since the settings were last
  // applied: applies them again when the run is in the foreground, and reads
  // no key while it is not. Otherwise nothing.
  void ApplyAgainIfContinued();

  // How soon a key held back (a lone Esc, until 50 ms tell it from the
  // start of a sequence) becomes a key that PollKey returns: 0 when it is
  // due, -1 when none is held.
  int64_t HeldKeyDueInNs() const;

  bool Active() const { return active_; }
  // The descriptor that a wait for a key sleeps on: the terminal's while the
  // run reads keys from it (in the foreground), else -1: a key typed for the
  // foreground job must not keep waking a run that may not read it, nor may
  // a terminal that has hung up, which would wake every wait at once.
  int InputDescriptor() const { return active_ && foreground_ && !hung_up_ ? fd_ : -1; }

 private:
  void Fill();
  // Takes the first key of the first `limit` bytes of pending_.
  bool TakeKey(std::string& key, bool timed_out, size_t limit = sizeof pending_);

  int fd_;
  bool active_ = false;
  termios saved_{};
  termios raw_{};     // the settings of the run
  int continued_;     // ContinueCount when they were last applied
  bool foreground_ = false;  // the run's group was the terminal's foreground then
  bool hung_up_ = false;     // a poll found the terminal hung up (POLLHUP, EIO)
  unsigned char pending_[64];
  size_t pending_size_ = 0;
  int64_t esc_since_ns_ = -1;  // when an incomplete Esc sequence was first seen
  size_t settled_ = 0;  // bytes at the front of pending_ typed before SettleTypedKeys
};

// ApplyAgainIfContinued for the keyboard in use, if there is one.
void ApplyKeyboardAgain();

// Puts back the input settings of the keyboard in use, unless the run is in
// the background: tcgetpgrp and tcsetattr only, async-signal-safe.
void EmergencyRestoreKeyboard();

}  // namespace telclock::platform
