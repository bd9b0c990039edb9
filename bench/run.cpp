#include "bench/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "app/exit_status.h"
#include "bench/records.h"
#include "bench/sweep.h"

namespace telclock::bench {

namespace {

// A whole run takes about 10 s; one that has not ended after this is stuck.
constexpr int64_t kRunTimeLimitNs = 90 * kNsPerSecond;
// The program's waits end early when midnight of its clock passes in them
// (the longest wait is 45 s); the virtual clock of a run keeps this far clear
// of midnight so that a run only measures the setting.
constexpr int64_t kMidnightClearanceNs = 120 * kNsPerSecond;

// A fixed sequence, so that every invocation tries the same offsets.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

Run::Run() {
  char pattern[] = "/tmp/telclock-accuracy.XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made != nullptr) folder_ = made;
}
Run::~Run() {
  if (!keep_ && !folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}
Result Run::Execute(const Program& program, const Plan& plan, const Placements& placements) {
  Result r;
  r.start_offset_ns = plan.clock_offset_ns;
  r.difference_hours = plan.difference_hours;
  r.exact = std::find(plan.options.begin(), plan.options.end(), "--exact") != plan.options.end();
  if (folder_.empty()) return Fail(r, "cannot make a folder under /tmp");
  const std::string link = folder_ + "/modem";
  const std::string log_path = folder_ + "/modemsim.log";
  const std::string clock_path = folder_ + "/clock";
  const std::string output_path = folder_ + "/output";
  if (!WriteFile(clock_path, std::to_string(plan.clock_offset_ns) + "\n")) {
    return Fail(r, "cannot write " + clock_path);
  }

  Child sim;
  if (!sim.Start({MODEMSIM_PATH, "--link", link, "--log", log_path, "--service", plan.service,
                  "--line-delay", plan.line_delay_ms},
                 RunEnvironment({}),
                 folder_ + "/modemsim.out", folder_ + "/modemsim.err", placements.simulator)) {
    return Fail(r, "cannot start " MODEMSIM_PATH);
  }
  bool ready = false;
  for (int i = 0; i < 500 && !ready && g_stop == 0; ++i) {
    struct stat st {};
    ready = lstat(link.c_str(), &st) == 0;
    if (!ready) SleepNs(10 * kNsPerMs);
  }
  if (!ready) return Fail(r, "modemsim did not publish its device");

  char difference[8];
  std::snprintf(difference, sizeof difference, "/D%+d", plan.difference_hours);
  std::vector<std::string> argv{program.path};
  argv.insert(argv.end(), plan.options.begin(), plan.options.end());
  argv.emplace_back(difference);
  Child run;
  if (!run.Start(argv,
                 RunEnvironment({"TZ=UTC", "TELCLOCK_CLOCK_FILE=" + clock_path,
                                 program.port_variable + "=" + link}),
                 output_path, folder_ + "/program.err", placements.program)) {
    return Fail(r, "cannot start " + program.path);
  }
  // Two seconds in, the program's own priority, as it runs the dialogue.
  std::optional<int> status = run.Wait(2 * kNsPerSecond);
  if (!status && g_stop == 0) {
    r.nice = NiceOf(run.pid());
    r.slice_ns = SliceOf(run.pid());
    if (plan.stop) {
      const std::string why = HoldAcrossMark(run, log_path, *plan.stop, placements.program, r);
      if (!why.empty()) return Fail(r, why);
    }
    status = run.Wait(kRunTimeLimitNs);
  }
  if (!status) return Fail(r, g_stop != 0 ? "stopped" : program.name + " did not end");
  r.cpu_ns = run.cpu_ns();
  r.status = *status;
  r.report = LastLine(ReadFile(folder_ + "/program.err"));
  const std::optional<int> sim_status = sim.Wait(5 * kNsPerSecond);
  if (plan.stop) {
    const std::optional<int64_t> held = MarkOfSecond(ParseLog(ReadFile(log_path)), r.held_second_ns);
    if (!held) return Fail(r, "modemsim logged no MARK for the second held");
    r.held_mark_ns = *held;
  }
  if (plan.stop && *status == exit_status::kNoTimeData) {
    // Refused: the clock must be as it was.
    if (ParseInteger(ReadFile(clock_path)) != plan.clock_offset_ns) {
      return Fail(r, program.name + " ended without time data, yet the clock file was rewritten");
    }
    r.refused = true;
    r.ok = true;
    return r;
  }
  if (*status != 0) return Fail(r, program.name + " ended with status " + std::to_string(*status));
  if (!sim_status || *sim_status != 0) return Fail(r, "modemsim did not end cleanly after the hang-up");

  const std::string output = ReadFile(output_path);
  if (output.find("Downloaded time and date successfully.") == std::string::npos) {
    return Fail(r, "the run did not set the clock (see " + output_path + ")");
  }
  const std::optional<int64_t> offset = ParseInteger(ReadFile(clock_path));
  if (!offset) return Fail(r, "the clock file holds no offset");
  if (*offset == plan.clock_offset_ns) return Fail(r, "the clock file was not rewritten");

  const std::vector<LogEvent> log = ParseLog(ReadFile(log_path));
  // With several marks the clock is set from the one chosen, which the
  // report line quotes ("time line \"61408 003 113802 UTC\""), not
  // necessarily the last.
  std::optional<std::string> fields = LastTimeLine(output, log);
  if (plan.samples > 1) {
    constexpr std::string_view kQuote = "time line \"";
    const size_t at = r.report.find(kQuote);
    fields.reset();
    if (at != std::string::npos && r.report.size() >= at + kQuote.size() + 16) {
      fields = r.report.substr(at + kQuote.size(), 16);
    }
  }
  if (!fields) return Fail(r, "no time line in the program's echo");
  const std::optional<int64_t> mark = InstantOf(log, "MARK", *fields);
  const std::optional<int64_t> cr = InstantOf(log, "MARKCR", *fields);
  const std::optional<int64_t> hangup = FirstOf(log, "HANGUP");
  if (!mark || !cr) return Fail(r, "modemsim logged no MARK and MARKCR for " + *fields);
  if (!hangup) return Fail(r, "modemsim logged no hang-up");

  // The clock, which counts UTC whatever the difference, was set to the
  // line's second S at the real instant t: offset = S - t.
  const int64_t second_ns = *SecondOfFields(*fields) * kNsPerSecond;
  if (plan.stop && second_ns != r.held_second_ns) {
    return Fail(r, "the clock was set from another line than the one held (" + *fields + ")");
  }
  r.set_ns = second_ns - *offset;
  // The virtual clock reads real + offset, the true time is real UTC.
  r.error_ns = *offset;
  r.second_ns = second_ns;
  r.mark_ns = plan.service == "european" ? *cr : *mark;
  r.cr_ns = *cr;
  r.hangup_ns = *hangup;
  r.ok = true;
  return r;
}


Result Run::Fail(Result& r, std::string why) {
  r.ok = false;
  r.failure = std::move(why);
  if (g_stop == 0) Keep();  // for a look at what went wrong
  return r;
}

// Run i's virtual clock: 1 hour to 4 days off, slow and fast in turn, with a
// sub-second part of its own; and a difference from a table that holds both
// signs and values that carry the hour over midnight.
Plan PlanOf(int i, uint64_t& state) {
  static constexpr int kDifferences[] = {-5, 3, 0, -11, 9, -1, 12, -8, 5, -3};
  Plan p;
  const int64_t seconds = 3600 + static_cast<int64_t>(SplitMix(state) % (4 * kSecondsPerDay - 3600));
  const int64_t fraction = static_cast<int64_t>(SplitMix(state) % kNsPerSecond);
  p.clock_offset_ns = (i % 2 == 0 ? -1 : 1) * (seconds * kNsPerSecond + fraction);
  p.difference_hours = kDifferences[i % std::size(kDifferences)];
  return p;
}

void ClearOfMidnight(Plan& p) {
  const int64_t day_ns = kSecondsPerDay * kNsPerSecond;
  // The programs' midnight is local: their clock counts UTC, and their time of
  // day is that plus the difference.
  const int64_t difference_ns = int64_t{p.difference_hours} * 3600 * kNsPerSecond;
  for (;;) {
    const int64_t time_of_day = FloorMod(RealNowNs() + p.clock_offset_ns + difference_ns, day_ns);
    if (time_of_day + kMidnightClearanceNs < day_ns) return;
    p.clock_offset_ns -= 3600 * kNsPerSecond;
  }
}

}  // namespace telclock::bench
