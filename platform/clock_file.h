// The virtual clock file: the system clock plus an offset kept in a file, so
// that the programs can be tried, and tested, without touching the system
// clock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "app/local_clock.h"

namespace telclock::platform {

// The largest offset a clock file may hold, either way: 200 years of 365.2425
// days. The system clock plus any such offset is a time that the clock's
// nanoseconds hold, from now until far beyond the calendar the programs set.
inline constexpr int64_t kMostClockFileOffsetNs = int64_t{200} * 31'556'952 * 1'000'000'000;

// The system clock plus an offset in nanoseconds kept in a file: one line, a
// signed decimal integer (blanks and line ends around it are allowed) within
// kMostClockFileOffsetNs. A missing or empty file is offset 0. The file is
// read once, at the first use, and kept in memory. Symbolic links are
// followed; anything but a regular file at the end of them (a device, a
// folder, a FIFO), a file that cannot be read, or one that holds anything
// else is err::kPathFileAccess (raised by that first NowNs, returned by every
// Set and by CheckSettable), and is never opened for writing or replaced.
// The system clock is never set.
class FileTimeSource : public TimeSource {
 public:
  explicit FileTimeSource(std::string path);
  int64_t NowNs() override;
  int64_t MonotonicNs() override;
  ClockReading ReadWithMonotonic() override;
  // Rewrites the file atomically: a new file beside it, written and synced,
  // then renamed over it, so that a reader sees the old offset or the new one
  // and never a part. Through a symbolic link the file it names is rewritten
  // (made, for a link that names nothing yet) and the link stays. The new
  // file has a short name of its own, ".telclock-<tag>-<pid>.XXXXXX" with a
  // tag for the clock file's name, and such a file that a run which has gone
  // left behind (killed in the middle of a rewrite) is removed here. Just
  // before the rename the name is looked at again: it must still hold the
  // regular file that was read (same device and inode; after a Set, the
  // file it wrote), or still nothing. A file that cannot be written, or a
  // name that holds something else by then, is err::kPathFileAccess with
  // the file and the offset as they were.
  int Set(int64_t ns) override;
  // Adds `offset_ns` to the file's offset, rewritten as Set rewrites it.
  int Step(int64_t offset_ns) override;
  // err::kPathFileAccess unless the file reads as a good offset (or is
  // missing) and its folder may take a new file and, in a sticky folder,
  // let this process replace the file (its owner, the folder's owner, or
  // CAP_FOWNER), and has the room for it: a new file is made there as the
  // rewrite makes it, written, synced and removed again, with a second
  // descriptor open beside it (the rewrite's while the link holds one).
  int CheckSettable() override;

 private:
  enum class State { kUnread, kGood, kBad };
  // The file the offset was read from (or last written), or none.
  struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  void Load();
  // Makes `offset_ns` the file's offset: checked against the bound, then
  // written.
  int UseOffset(int64_t offset_ns);
  int Write(int64_t offset_ns);
  // Why the rewritten name (`name`, the path after its links) no longer
  // holds the file that was read or written last, or stays empty as it was;
  // empty when it does.
  std::string NameChanged(const std::string& name) const;
  // Notes the refusal for the run's report; returns err::kPathFileAccess.
  static int Refuse(const std::string& cause);

  std::string path_;
  State state_ = State::kUnread;
  int64_t offset_ns_ = 0;
  std::string cause_;  // why the file was refused, for a bad one
  Identity read_;
};

}  // namespace telclock::platform
