// A serial port whose modem is switched off.
#pragma once

#include <termios.h>

#include <string>

namespace telclock::e2e {

// A pseudo-terminal that nobody answers, as a serial port with a modem that
// is switched off. The test holds the master side; the program opens Path().
class SilentLine {
 public:
  SilentLine();
  ~SilentLine();
  SilentLine(const SilentLine&) = delete;
  SilentLine& operator=(const SilentLine&) = delete;
  const std::string& Path() const { return path_; }
  // How often the device has been opened since it was made.
  int Opens() const;
  // The bytes written to the device so far (and not returned before).
  std::string Received();
  // The device's settings as the program's side sees them.
  termios Settings() const;

 private:
  int master_ = -1;
  int watch_fd_ = -1;
  std::string path_;
  mutable int opens_ = 0;
};

}  // namespace telclock::e2e
