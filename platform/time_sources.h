// Where the programs' clock comes from on Linux: the system clock, or a
// virtual clock kept in a file so that the programs can be tried without root.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/local_clock.h"

namespace telclock::platform {

// CLOCK_REALTIME. Setting it needs CAP_SYS_TIME.
class SystemTimeSource : public TimeSource {
 public:
  int64_t NowNs() override;
  // A refusal for want of the right (EPERM) is err::kPermissionDenied, any
  // other refusal err::kIllegalFunctionCall; the clock is then unchanged.
  int Set(int64_t ns) override;
};

// The system clock plus an offset in nanoseconds kept in a file: one line, a
// signed decimal integer (blanks and line ends around it are allowed). A
// missing or empty file is offset 0. The file is read once, at the first use,
// and kept in memory; a file that cannot be read or holds anything else is
// err::kPathFileAccess (raised by that first NowNs, returned by every Set)
// and is never written. The system clock is never set.
class FileTimeSource : public TimeSource {
 public:
  explicit FileTimeSource(std::string path);
  int64_t NowNs() override;
  // Rewrites the file atomically: a new file beside it, written and synced,
  // then renamed over it, so that a reader sees the old offset or the new one
  // and never a part. A file that cannot be written is err::kPathFileAccess
  // with the file and the offset as they were.
  int Set(int64_t ns) override;

 private:
  enum class State { kUnread, kGood, kBad };
  void Load();
  int Write(int64_t offset_ns);

  std::string path_;
  State state_ = State::kUnread;
  int64_t offset_ns_ = 0;
};

// The virtual clock of $TELCLOCK_CLOCK_FILE when it is set to a path, else
// the system clock. An empty value counts as unset.
std::unique_ptr<TimeSource> TimeSourceFromEnvironment();

}  // namespace telclock::platform
