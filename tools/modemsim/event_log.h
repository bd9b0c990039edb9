// The simulator's log: one event per line, "<epoch seconds>.<microseconds>
// <KIND> <payload>", each line written whole with one write so that a reader
// can follow the file while the simulator runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace modemsim {

// The text with every byte outside 20h-7Eh, and the backslash, written as a C
// escape: \r, \n, \t, \\ and \xHH (always two hex digits) for the rest.
std::string CEscape(std::string_view bytes);

// "1766424361.250000": an instant in nanoseconds as epoch seconds with six
// decimals.
std::string FormatEpoch(int64_t epoch_nanos);

class EventLog {
 public:
  // Writes to the given descriptor, which the log does not own.
  explicit EventLog(int fd) : fd_(fd) {}

  // Logs the event with the instant it happened.
  void Write(int64_t epoch_nanos, std::string_view kind, std::string_view payload = {});

  // Logs the event with the present instant.
  void WriteNow(std::string_view kind, std::string_view payload = {});

 private:
  int fd_;
};

// CLOCK_REALTIME in nanoseconds since the epoch.
int64_t RealNowNanos();

}  // namespace modemsim
