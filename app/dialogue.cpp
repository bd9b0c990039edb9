#include "app/dialogue.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "app/clock.h"
#include "app/console.h"
#include "app/deliverable.h"
#include "app/idle_wait.h"
#include "app/keyboard.h"
#include "app/report.h"
#include "app/settings.h"
#include "app/stop.h"
#include "app/trace_notes.h"
#include "app/transport.h"

namespace telclock {

namespace {

constexpr float kDaySeconds = 86400.0f;
constexpr float kHalfDaySeconds = 43200.0f;
constexpr char kCarriageReturn = '\r';
constexpr char kEsc = 27;

// The time of day plus the duration, as a 32-bit float, wrapped once past
// midnight. A wrapped deadline lies below the time it was made at, so a pause
// or wait begun less than its duration before midnight ends at its first test.
float Deadline(float now, float seconds) {
  float deadline = static_cast<float>(now + seconds);
  if (deadline > kDaySeconds) deadline = static_cast<float>(deadline - kDaySeconds);
  return deadline;
}

// True when the time of day has fallen back by more than half a day since the
// previous reading: midnight has passed. A deadline that was not wrapped but
// that the clock does not pass before midnight (exactly 86400.0, which it
// never shows; 86399.99 for a wait, which needs a time above it, or for a
// pause whose readings all missed the day's last hundredth) would otherwise
// be reached a day later or never; such a pause or wait ends at midnight
// instead, within a hundredth of its deadline. A small step back of the clock
// is not midnight: the wait just runs that much longer.
bool MidnightPassed(float previous, float now) { return now + kHalfDaySeconds < previous; }

// Room for what a wait can gather at 1200 bit/s (120 characters a second), so
// that appending never reallocates during a wait at the designed line speed.
std::size_t GatherCapacity(float seconds) {
  constexpr float kCharsPerSecond = 120.0f;
  constexpr float kMost = 1 << 16;
  constexpr std::size_t kSlack = 16;
  const float chars = seconds * kCharsPerSecond;
  if (!(chars > 0.0f)) return kSlack;  // also a NaN duration
  return static_cast<std::size_t>(std::min(chars, kMost)) + kSlack;
}

// One text the wait looks for and where (0-based) it was first found.
struct Sought {
  std::string_view text;
  std::size_t first = std::string::npos;
};

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// True when the second mark wait's text ends with its mark: the wait ended by
// its match, at the carriage return after the first "*", and only blanks
// stand between the two. A wait returns at the first carriage return after
// its "*", so a text that does not end there ran out of time (the line end
// never came: a modem gone between the mark and its carriage return), and
// anything else before that carriage return means the mark's own line end
// was lost and the wait ran on into the next line: either way the instant of
// the mark is not known, and the time line must not set the clock.
bool EndsWithItsMark(std::string_view text, std::size_t star) {
  if (star == std::string_view::npos || text.empty() || text.back() != kCarriageReturn) {
    return false;
  }
  const std::string_view between = text.substr(star + 1, text.size() - star - 2);
  return between.find_first_not_of(' ') == std::string_view::npos;
}

// Notes why a wait failed for the report line: Esc, the modem's own words
// ("BUSY", "NO CARRIER") when they ended it, or the time limit.
void NoteWaitFailure(const DialogueContext& ctx, std::string_view gathered,
                     std::string_view timed_out) {
  if (ctx.esc_pressed) {
    ReportCause("Esc pressed");
    return;
  }
  for (const std::string_view word : {"BUSY", "NO "}) {
    const std::size_t at = gathered.rfind(word);
    if (at != std::string_view::npos) {
      const std::string_view rest = gathered.substr(at);
      ReportCause(rest.substr(0, rest.find('\r')));
      return;
    }
  }
  ReportCause(timed_out);
}

}  // namespace

void Pause(Clock& clock, IdleWait& wait, float seconds) {
  TracePause(seconds);
  const float start = clock.SecondsSinceMidnight();
  const float deadline = Deadline(start, seconds);
  float previous = start;
  for (;;) {
    HonourStopRequest();
    const float now = clock.SecondsSinceMidnight();
    if (now >= deadline || MidnightPassed(previous, now)) return;
    previous = now;
    // A pause reads neither the link nor the keyboard: nothing but the time
    // and a stop signal can end it.
    wait.Sleep(IdleNsBefore(now, deadline, LoopEnd::kReached));
  }
}

void SendCommand(DialogueContext& ctx, std::string_view text) {
  for (char c : text) {
    ctx.transport.SendChar(c);
    Pause(ctx.clock, ctx.wait, 0.1f);
  }
}

namespace {

// Whether the last character of `line` (the line so far, without a
// carriage return) is the on-time mark: a `*`, or a `#` of ACTS or the
// European code, which `form` names or the line's shape tells.
bool IsMark(const DialogueContext& ctx, std::string_view line) {
  const char c = line.back();
  if (c == '*') return true;
  if (c != '#') return false;
  if (ctx.form) return *ctx.form != LineForm::kDesign;
  return FormOfShape(line) != LineForm::kDesign;
}

// Whether the clock is set, or the marks measured, by a mark's instant
// rather than at its line end: the exact mode, several marks a call, and the
// marks handed to an NTP daemon. There ACTS's marks must be the ones the
// service has corrected for this call's own delay.
bool AtMarksInstant(const DialogueContext& ctx) {
  return ctx.exact || ctx.samples > 1 || ctx.take != nullptr;
}

// Whether the mark that ends `line` goes back to the service: ACTS measures
// the round trip of each one it gets back and makes up for half of it.
bool EchoesMark(const DialogueContext& ctx, std::string_view line) {
  if (!AtMarksInstant(ctx)) return false;
  if (ctx.form) return *ctx.form == LineForm::kActs;
  return FormOfShape(line) == LineForm::kActs;
}

// Whether a wait for "*" found its mark: a `*`, or a `#` that is a mark
// where it ends its line.
bool HoldsMark(const DialogueContext& ctx, std::string_view text) {
  if (Contains(text, "*")) return true;
  for (std::size_t at = text.find("#\r"); at != std::string_view::npos;
       at = text.find("#\r", at + 1)) {
    const std::size_t start = text.rfind(kCarriageReturn, at);
    const std::size_t from = start == std::string_view::npos ? 0 : start + 1;
    if (IsMark(ctx, text.substr(from, at + 1 - from))) return true;
  }
  return false;
}

// The loop of every wait for a text. A mark wait (`mark` not null) times its
// passes: one monotonic reading before each look at the link, the clock read
// with it right after each character it keeps, and what that says of the
// first `*` and the carriage return that ends the wait goes into `mark`.
std::string Gather(DialogueContext& ctx, std::string_view target, float seconds,
                   MarkWait* mark) {
  std::string_view looked_for = target;
  const bool failures_count = !looked_for.empty() && looked_for.front() == '#';
  if (failures_count) looked_for.remove_prefix(1);

  // The texts that end the wait once a carriage return follows them. Each is
  // searched for only at the end of the gathered text, when a character has
  // just been appended: an occurrence that does not end there was there on an
  // earlier pass and found then, so its first position is kept from that pass.
  std::array<Sought, 3> sought{{{looked_for}, {"BUSY"}, {"NO "}}};
  const std::size_t sought_count = failures_count ? 3 : 1;
  for (std::size_t i = 0; i < sought_count; ++i) {
    if (sought[i].text.empty()) sought[i].first = 0;  // an empty text is found at once
  }
  // When several texts have been found, the carriage return is searched for
  // from the earliest of them: a text followed by a line end ends the wait,
  // whichever of the texts it is and in whatever order they completed.
  std::size_t earliest = std::string::npos;
  for (std::size_t i = 0; i < sought_count; ++i) earliest = std::min(earliest, sought[i].first);
  std::size_t last_cr = std::string::npos;  // index of the latest carriage return gathered

  // A key typed before the wait (in a pause, while a command was sent) is
  // this wait's key from its first pass, ahead of what the link already
  // holds: a lone Esc among it is not held back for what may follow it.
  ctx.keyboard.SettleTypedKeys();

  const float start = ctx.clock.SecondsSinceMidnight();
  const float deadline = Deadline(start, seconds);
  float previous = start;
  std::string gathered;
  gathered.reserve(GatherCapacity(seconds));

  const bool timed = mark != nullptr;
  // A wait for the on-time mark, which may be a `#` of some services.
  const bool mark_wait = looked_for == "*";
  Mark untimed;
  Mark& m = timed ? mark->mark : untimed;
  bool marked = false;              // the `*` has been taken
  std::size_t star_at = 0;          // and stands here in the gathered text
  int64_t empty_ns = -1;            // the latest look that found the link empty
  int64_t previous_look_ns = 0;
  bool star_look_pending = false;   // the look after the `*` is still to come
  // The latest the `*` can have come, by the characters taken after it, and
  // a look planned just before the next of them is due, so that the last
  // look that finds the link empty bounds the `*` closely from below.
  int64_t latest_ns = 0;
  int64_t planned_look_ns = -1;

  for (;;) {
    HonourStopRequest();
    bool found = false;  // a character or a key: the next pass follows at once
    int64_t look_ns = 0;
    if (timed) {
      look_ns = ctx.clock.MonotonicNs();
      if (marked) m.longest_gap_ns = std::max(m.longest_gap_ns, look_ns - previous_look_ns);
      previous_look_ns = look_ns;
      if (planned_look_ns >= 0 && look_ns >= planned_look_ns) planned_look_ns = -1;
    }

    // At most one character a pass. The character lives only in this pass: a
    // read that delivered nothing (the empty text of a FOSSIL read with nothing
    // there, or a serial read that failed and was let go on by the error trap)
    // adds nothing, never the previous character a second time.
    const bool waiting = ctx.transport.CharsWaiting() != 0;
    if (star_look_pending) {
      m.star.more_waiting = waiting;
      star_look_pending = false;
    }
    if (!waiting) {
      empty_ns = look_ns;
    } else {
      found = true;
      const std::string received = ctx.transport.ReadChar();
      if (!received.empty()) {
        const char c = received.front();
        const auto code = static_cast<unsigned char>(c);
        if (code >= 32 || c == kCarriageReturn) {
          // Read before the echo, which a held terminal may block.
          const ClockReading taken = timed ? ctx.clock.ReadWithMonotonic() : ClockReading{};
          gathered.push_back(c);
          // The line so far, this character its last; a mark there goes
          // back to ACTS before anything else is done in the pass.
          const std::size_t line_start = last_cr == std::string::npos ? 0 : last_cr + 1;
          const bool is_mark = mark_wait && sought[0].first == std::string::npos &&
                               (c == '*' || c == '#') &&
                               IsMark(ctx, std::string_view(gathered).substr(line_start));
          if (is_mark && EchoesMark(ctx, std::string_view(gathered).substr(line_start))) {
            ctx.transport.SendChar(c);
          }
          ctx.console.Write(std::string_view(&c, 1));
          if (c == kCarriageReturn) last_cr = gathered.size() - 1;
          if (marked) {
            const auto after = static_cast<int64_t>(gathered.size() - 1 - star_at);
            latest_ns = std::min(latest_ns, taken.monotonic_ns - after * kCharacterNs);
            planned_look_ns = latest_ns + (after + 1) * kCharacterNs - kMostExactBoundNs;
          }
          for (std::size_t i = 0; i < sought_count; ++i) {
            Sought& s = sought[i];
            const bool found_here =
                mark_wait && i == 0 ? is_mark : gathered.ends_with(s.text);
            if (s.first == std::string::npos && found_here) {
              s.first = gathered.size() - s.text.size();
              earliest = std::min(earliest, s.first);
              if (timed && i == 0) {
                marked = true;
                mark->mark_at = s.first;
                star_at = gathered.size() - 1;
                m.reading = taken;
                m.star = {taken.monotonic_ns, empty_ns, false};
                star_look_pending = true;
                latest_ns = taken.monotonic_ns;
                planned_look_ns = latest_ns + kCharacterNs - kMostExactBoundNs;
              }
            }
          }
          if (earliest != std::string::npos && last_cr != std::string::npos &&
              last_cr >= earliest) {
            if (timed) {
              m.line_end = {taken.monotonic_ns, empty_ns, ctx.transport.CharsWaiting() != 0};
              m.line_end_chars = static_cast<int>(gathered.size() - 1 - star_at);
              if (star_look_pending) m.star.more_waiting = true;
              mark->ended_at_line_end = true;
              BracketMark(m);
            }
            return gathered;
          }
        }
      }
    }

    const float now = ctx.clock.SecondsSinceMidnight();
    if (now > deadline || MidnightPassed(previous, now)) {
      // A deadline wrapped below the start ends the wait at once: say why.
      if (deadline < start) ReportMidnightWrap(seconds);
      return gathered;
    }
    previous = now;

    const std::string key = ctx.keyboard.PollKey();
    if (key.size() == 1 && key.front() == kEsc) {
      ctx.esc_pressed = true;
      return {};
    }
    if (!key.empty()) found = true;
    if (!found) {
      int64_t sleep_ns = IdleNsBefore(now, deadline);
      if (planned_look_ns >= 0) {
        sleep_ns = std::min(sleep_ns, std::max<int64_t>(0, planned_look_ns - ctx.clock.MonotonicNs()));
      }
      ctx.wait.WaitForInput(sleep_ns);
    }
  }
}

}  // namespace

std::string WaitForText(DialogueContext& ctx, std::string_view target, float seconds) {
  TraceWait(target, seconds);
  return Gather(ctx, target, seconds, nullptr);
}

MarkWait WaitForMark(DialogueContext& ctx, float seconds) {
  MarkWait wait;
  TraceWait("*", seconds);
  wait.text = Gather(ctx, "*", seconds, &wait);
  return wait;
}

namespace {

// One time line, up to the next mark and its line end within `seconds`,
// read by its form.
TimeLine TakeOneTimeLine(DialogueContext& ctx, float seconds) {
  MarkWait wait = WaitForMark(ctx, seconds);
  TimeLine line{std::move(wait.text), wait.mark, false, {}};
  if (!wait.ended_at_line_end || !EndsWithItsMark(line.text, wait.mark_at)) {
    if (ctx.esc_pressed) {
      line.refusal = "Esc pressed";
    } else {
      line.refusal = wait.mark_at != std::string::npos ? "the time mark came without its line end"
                                                       : "no time mark within 10 s";
    }
    return line;
  }
  line.refusal = MarkRefusal(line.mark, ctx.exact);
  if (!line.refusal.empty()) return line;
  line.counts = true;
  line.service = ReadServiceLine(line.text, ctx.form);
  if (line.service.form == LineForm::kEuropean) {
    // Its second begins at the boundary between the CR and the LF: the
    // instant is the CR's arrival, its characters after the mark's, with
    // the mark's bracket.
    const int64_t line_ns = line.mark.line_end_chars * kCharacterNs;
    line.mark.instant_ns += line_ns;
    line.mark.earliest_ns += line_ns;
  }
  return line;
}

// ACTS's line that the exact mode waits past: one that counts, of a good
// ACTS form, whose mark the service has not yet corrected for this call.
bool AwaitsCalibration(const DialogueContext& ctx, const TimeLine& line) {
  return AtMarksInstant(ctx) && line.counts && line.service.form == LineForm::kActs &&
         !line.service.refusal && line.service.mark == '*';
}

}  // namespace

TimeLine TakeTimeLine(DialogueContext& ctx, float seconds) {
  const int64_t end_ns = ctx.clock.MonotonicNs() + static_cast<int64_t>(seconds * 1e9f);
  TimeLine line = TakeOneTimeLine(ctx, seconds);
  if (!AwaitsCalibration(ctx, line)) {
    if (AtMarksInstant(ctx) && line.counts && line.service.form == LineForm::kActs &&
        !line.service.refusal) {
      line.calibration = "echo calibration took";
    }
    return line;
  }
  // The marks go back to the service as they come; the first `#` within the
  // wait is a mark corrected for this call's own delay.
  TimeLine star = std::move(line);
  for (;;) {
    const int64_t left_ns = end_ns - ctx.clock.MonotonicNs();
    if (left_ns <= 0) break;
    TimeLine next = TakeOneTimeLine(ctx, static_cast<float>(left_ns) / 1e9f);
    if (ctx.esc_pressed) return next;
    if (AwaitsCalibration(ctx, next)) {
      star = std::move(next);
      continue;
    }
    if (next.counts && next.service.form == LineForm::kActs && !next.service.refusal) {
      next.calibration = "echo calibration took";
      return next;
    }
    // A line that does not count (its line end late, the run held off, a
    // garbled line): the next `#` may, while the wait lasts.
  }
  star.calibration = "no # within 10 s: the service's nominal delay";
  return star;
}



namespace {

// --init's commands after the initialisation: "AT" and the commands (as
// given when they start with "AT" already) and a carriage return, with the
// initialisation's time limit for the OK. False, with the cause noted, when
// no OK came.
bool SendInitCommands(DialogueContext& ctx) {
  const std::string_view commands = ctx.init_commands;
  const bool prefixed = commands.size() >= 2 && (commands[0] == 'A' || commands[0] == 'a') &&
                        (commands[1] == 'T' || commands[1] == 't');
  std::string command = prefixed ? "" : "AT";
  command += commands;
  command += kCarriageReturn;
  SendCommand(ctx, command);
  const std::string answer = WaitForText(ctx, "OK", 5.0f);
  if (Contains(answer, "OK")) return true;
  if (ctx.esc_pressed) {
    ReportCause("Esc pressed");
  } else {
    // Appended: g++ 12 at -O2 warns falsely (-Wrestrict) about "\"" + std::string.
    std::string quoted = "\"";
    quoted += commands;
    quoted += '"';
    ReportCause(Contains(answer, "ERROR")
                    ? "the modem answered ERROR to the --init commands " + quoted
                    : "no OK to the --init commands " + quoted + " within 5 s");
  }
  return false;
}

}  // namespace

DialogueResult RunDialogue(DialogueContext& ctx, const Settings& settings) {
  Console& console = ctx.console;
  console.MoveTo(8, 1);
  console.SetColor(color::kLightCyan);
  console.WriteLine("Now dialing time service...");

  console.SetScrollWindow(11, 25);
  console.MoveTo(ctx.deliverable.echo_row, 1);
  console.SetCursor(true);
  console.SetColor(color::kWhite);
  // From here on the screen holds the modem's echo, until the dialogue ends.
  struct EchoScope {
    Console& console;
    ~EchoScope() { console.SetEcho(false); }
  } echo{console};
  console.SetEcho(true);

  SendCommand(ctx, "ATV1Q0E1Z\r");
  if (!Contains(WaitForText(ctx, "OK", 5.0f), "OK")) {
    ReportCause(ctx.esc_pressed ? "Esc pressed" : "no OK from the modem within 5 s");
    return {DialogueOutcome::kNoModemResponse, {}};
  }
  if (!ctx.init_commands.empty() && !SendInitCommands(ctx)) {
    return {DialogueOutcome::kNoModemResponse, {}};
  }

  Pause(ctx.clock, ctx.wait, 1.0f);

  std::string dial = "ATDT";
  dial += settings.number;
  dial += kCarriageReturn;
  SendCommand(ctx, dial);
  const std::string answer = WaitForText(ctx, "#CONNECT", 45.0f);
  if (!Contains(answer, "CONNECT")) {
    NoteWaitFailure(ctx, answer, "no CONNECT within 45 s");
    return {DialogueOutcome::kNoConnection, {}};
  }

  // The first mark's text is the service's header up to the mark; the time
  // line is what follows it, up to the next mark and its line end.
  const std::string header = WaitForText(ctx, "*", 10.0f);
  if (!HoldsMark(ctx, header)) {
    ReportCause(ctx.esc_pressed ? "Esc pressed" : "no time mark within 10 s");
    return {DialogueOutcome::kNoTimeData, {}};
  }
  DialogueResult result{DialogueOutcome::kNoTimeData, {}};
  std::string refusal;
  for (int i = 0; i < std::max(ctx.samples, 1); ++i) {
    TimeLine line = TakeTimeLine(ctx);
    if (line.counts && (!ctx.take || ctx.take(line))) {
      result.lines.push_back(std::move(line));
      continue;
    }
    refusal = line.refusal;
    ++result.dropped;
    // Esc ends the call as it ends any wait; a wait without a mark means
    // that the service has stopped sending.
    if (ctx.esc_pressed) {
      ReportCause("Esc pressed");
      return {DialogueOutcome::kNoTimeData, {}};
    }
    if (!HoldsMark(ctx, line.text)) break;
  }
  if (result.lines.empty()) {
    ReportCause(refusal);
    return {DialogueOutcome::kNoTimeData, {}};
  }
  result.outcome = DialogueOutcome::kTimeLineReceived;
  result.time_line = result.lines.front().text;
  result.mark = result.lines.front().mark;
  result.service = result.lines.front().service;
  result.calibration = result.lines.front().calibration;
  return result;
}

}  // namespace telclock
