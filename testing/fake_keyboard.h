// A Keyboard for unit tests: it hands out the keys the test queued, one per
// poll, and then reports that no key is waiting.
#pragma once

#include <deque>
#include <string>
#include <utility>

#include "app/keyboard.h"

namespace telclock::testing {

class FakeKeyboard : public Keyboard {
 public:
  // One key: one character, or 0 and a scan code for an extended key.
  void Press(std::string key) { keys_.push_back(std::move(key)); }

  std::string PollKey() override {
    ++polls_;
    if (keys_.empty()) return {};
    std::string key = std::move(keys_.front());
    keys_.pop_front();
    return key;
  }

  int polls() const { return polls_; }

 private:
  std::deque<std::string> keys_;
  int polls_ = 0;
};

}  // namespace telclock::testing
