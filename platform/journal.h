// The systemd journal as the programs' output: a stream that $JOURNAL_STREAM
// names, whose lines may begin with a syslog priority ("<3>" an error, "<6>"
// information, "<7>" detail), so that `journalctl -p err` finds the failures.
#pragma once

#include <string_view>

namespace telclock::platform {

inline constexpr std::string_view kJournalError = "<3>";
inline constexpr std::string_view kJournalInfo = "<6>";
inline constexpr std::string_view kJournalDetail = "<7>";

// True when `fd` is the journal's stream: $JOURNAL_STREAM ("<device>:<inode>")
// names the file that `fd` is open on.
bool IsJournal(int fd);

}  // namespace telclock::platform
