// Installs an error trap that records every code it receives and then either
// lets the run go on or ends it (throws RunEnded, as the programs' trap does);
// puts the previous trap back when it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/errors.h"

namespace telclock::testing {

class RecordingErrorTrap {
 public:
  enum class Then { kGoOn, kEndRun };

  explicit RecordingErrorTrap(Then then = Then::kGoOn)
      : previous_(InstallErrorTrap([this, then](int16_t code) {
          codes_.push_back(code);
          if (then == Then::kEndRun) throw RunEnded{code};
        })) {}
  ~RecordingErrorTrap() { InstallErrorTrap(std::move(previous_)); }
  RecordingErrorTrap(const RecordingErrorTrap&) = delete;
  RecordingErrorTrap& operator=(const RecordingErrorTrap&) = delete;

  // Every code since the trap was installed or last cleared, oldest first.
  const std::vector<int16_t>& codes() const { return codes_; }
  // The latest of them; nothing when there was none.
  std::optional<int16_t> last() const {
    if (codes_.empty()) return std::nullopt;
    return codes_.back();
  }
  void Clear() { codes_.clear(); }

 private:
  ErrorHandler previous_;
  std::vector<int16_t> codes_;
};

}  // namespace telclock::testing
