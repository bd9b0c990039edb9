// Sets the time zone (TZ) for as long as it lives and puts the earlier value,
// or its absence, back when it goes; tzset() follows every change.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace telclock::testing {

class ScopedZone {
 public:
  // Keeps the zone as it is and only puts it back at the end.
  ScopedZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  explicit ScopedZone(const char* tz) : ScopedZone() { Use(tz); }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

  // Switches to another zone; the earlier one still comes back at the end.
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace telclock::testing
