/*
 * Turns events into text lines and writes them to a descriptor opened elsewhere. Write builds the
 * complete line before output starts, so that it normally goes out in one call. Payloads are
 * appended as given, so a caller with raw bytes has to pass them through CEscape first, or a line
 * feed would split the event.
 */
#include "tools/modemsim/event_log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace modemsim {

std::string CEscape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    // A plain char may be signed; the cast keeps bytes from 80h up positive, as the range test and
    // the index into kHex need.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          out.push_back(ch);
        } else {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        }
    }
  }
  return out;
}

std::string FormatEpoch(int64_t epoch_nanos) {
  int64_t micros = epoch_nanos / 1000;
  // Rounds down instead of towards zero: -1500 ns becomes -2 microseconds.
  if (epoch_nanos < 0 && epoch_nanos % 1000 != 0) --micros;
  int64_t secs = micros / 1'000'000;
  int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(secs),
                static_cast<long long>(frac));
  return buf;
}

int64_t RealNowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void EventLog::Write(int64_t epoch_nanos, std::string_view kind, std::string_view payload) {
  std::string line = FormatEpoch(epoch_nanos);
  line.push_back(' ');
  line.append(kind);
  if (!payload.empty()) {
    line.push_back(' ');
    line.append(payload);
  }
  line.push_back('\n');
  // A log that cannot be written must not stop the modem; retry only
  // interruptions and short writes.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The rest of the line is dropped and the caller is not told.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void EventLog::WriteNow(std::string_view kind, std::string_view payload) {
  Write(RealNowNanos(), kind, payload);
}

}  // namespace modemsim
