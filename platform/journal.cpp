/*
 * Matches a descriptor's device and inode against JOURNAL_STREAM, afresh at each call.
 */
#include "platform/journal.h"

#include <sys/stat.h>

#include <cstdlib>

#include "app/report.h"

namespace telclock::platform {

bool IsJournal(int fd) {
  const char* journal = std::getenv("JOURNAL_STREAM");
  struct stat status {};
  // An unset variable or a failed fstat gives false before NamesStream is handed either value.
  return journal != nullptr && fstat(fd, &status) == 0 &&
         NamesStream(journal, status.st_dev, status.st_ino);
}

}  // namespace telclock::platform
