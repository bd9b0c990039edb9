/*
 * Runs every variant at every stop point, repeat by repeat, then prints a summary for each variant
 * and one table of all points. RunSweep puts the stop instant and hold length into each run's plan
 * and keeps the Result that comes back. HoldAcrossMark acts while a run is under way: it polls the
 * log for the first *, derives the next one from it, and sends SIGSTOP and SIGCONT around that
 * instant on the real-time clock. A stop request through g_stop ends the waits and loops early,
 * but what was gathered by then is still printed.
 */
#include "bench/sweep.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <map>

namespace telclock::bench {

namespace {

// A * farther than this from the mark, set as a success, misses the exact
// mode's promise.
constexpr double kSetAimMs = 1.0;
// A stop that ended this long before the * did not hold the program there.
constexpr int64_t kClearOfMarkNs = 1 * kNsPerMs;
// How often the log is looked at for the first *.
constexpr int64_t kLogPollNs = 5 * kNsPerMs;
// The first * comes a few seconds into the run (the pause after the open,
// the dialogue, the service's header); one that has not come by then never
// will.
constexpr int64_t kFirstMarkLimitNs = 60 * kNsPerSecond;

// Sleeps to an absolute instant, so a restart after a signal does not lengthen the wait, and an
// instant already past returns at once. An interrupted sleep is resumed unless a stop was
// requested. For example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
void SleepUntilReal(int64_t ns) {
  const timespec at{static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR && g_stop == 0) {
  }
}

// The calling thread at SCHED_FIFO on the program's processors while it
// lives, where the placement keeps the program off the simulator's
// processor (which it does only where FIFO is allowed).
class PromptWaker {
 public:
  // The old affinity is saved before anything changes, and the priority is raised only once the
  // move has succeeded, so a FIFO thread never competes on processors it was not meant for. If
  // raising fails, the thread stays moved at its ordinary priority.
  explicit PromptWaker(const Placement& program) {
    if (!program.cpus) return;
    CPU_ZERO(&affinity_);
    if (sched_getaffinity(0, sizeof affinity_, &affinity_) != 0) return;
    if (sched_setaffinity(0, sizeof *program.cpus, &*program.cpus) != 0) return;
    const sched_param param{kSimulatorFifoPriority};
    raised_ = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
    moved_ = true;
  }
  // Undoes the constructor in reverse: FIFO is dropped before the old affinity returns, since that
  // affinity may include the simulator's processor.
  ~PromptWaker() {
    if (raised_) {
      const sched_param param{0};
      sched_setscheduler(0, SCHED_OTHER, &param);
    }
    if (moved_) sched_setaffinity(0, sizeof affinity_, &affinity_);
  }
  PromptWaker(const PromptWaker&) = delete;
  PromptWaker& operator=(const PromptWaker&) = delete;

 private:
  cpu_set_t affinity_{};
  bool moved_ = false;
  bool raised_ = false;
};

// The second S of the first * in the log, as ns.
std::optional<int64_t> FirstMarkSecond(const std::string& log_path) {
  // The whole log is parsed afresh on each call. A MARK whose payload has no blank, or no readable
  // second after it, is passed over in favour of a later one.
  for (const LogEvent& e : ParseLog(ReadFile(log_path))) {
    const size_t blank = e.payload.find(' ');
    if (e.kind != "MARK" || blank == std::string::npos) continue;
    const std::optional<int64_t> second = SecondOfFields(std::string_view(e.payload).substr(blank + 1));
    if (second) return *second * kNsPerSecond;
  }
  return std::nullopt;
}

// Both ends are included when the step divides the range: 0 to 100 ms by 5 ms gives 21 points. The
// step must be positive, as only its growth ends the loop.
std::vector<int64_t> Points(const SweepOptions& o) {
  std::vector<int64_t> points;
  for (int64_t before = 0; before <= o.farthest_ns; before += o.step_ns) points.push_back(before);
  return points;
}

struct Outcome {
  int64_t before_ns = 0;
  Result result;
};

// Failure is tested first, then refusal, so an error figure appears only for a clock that was set.
std::string Cell(const Result& r) {
  char text[32];
  if (!r.ok) return "failed";
  if (r.refused) return "12";
  std::snprintf(text, sizeof text, "%.2f", r.ErrorMs());
  return text;
}

}  // namespace

size_t SweepPoints(const SweepOptions& options) { return Points(options).size(); }

// With the first * at second 100, a stop 20 ms before and a hold of 30 ms, the program is stopped
// at 100.980 and goes on at 101.010, across the * of 101. With a stop 100 ms before, it goes on at
// 100.930, well ahead of that *.
std::string HoldAcrossMark(Child& run, const std::string& log_path, const Stop& stop,
                           const Placement& program, Result& r) {
  const int64_t give_up = RealNowNs() + kFirstMarkLimitNs;
  std::optional<int64_t> first;
  while (!(first = FirstMarkSecond(log_path))) {
    if (g_stop != 0) return "stopped";
    if (RealNowNs() >= give_up) return "no * came to hold the run around";
    if (run.Wait(0)) return "the program ended before its first *";
    SleepNs(kLogPollNs);
  }
  r.held_second_ns = *first + kNsPerSecond;
  const int64_t at = r.held_second_ns - stop.before_ns;
  // Created only after the polling, so the log is read at ordinary priority; it then lasts through
  // both sleeps and both signals.
  const PromptWaker waker(program);
  // Checked after the priority change, which itself takes time. Without this, the sleep would
  // return at once and the stop would come later than the point being tried.
  if (RealNowNs() >= at) return "the first * was seen too late to stop the run before the next";
  SleepUntilReal(at);
  if (kill(run.pid(), SIGSTOP) != 0) return "cannot stop the program";
  r.stopped_ns = RealNowNs();
  // Counted from the actual stop, so a late SIGSTOP does not shorten the hold. A stop request may
  // cut this sleep short, but SIGCONT is still sent, so the program is not left stopped.
  SleepUntilReal(r.stopped_ns + stop.hold_ns);
  r.continued_ns = RealNowNs();
  if (kill(run.pid(), SIGCONT) != 0) return "cannot let the program go on";
  return {};
}

int RunSweep(const std::vector<Variant>& variants, const Placements& placements,
             const SweepOptions& options, bool privileged, const std::string& line_delay_ms,
             const std::string& load) {
  const std::vector<int64_t> points = Points(options);
  std::printf("Sweep: each kind of run stopped (SIGSTOP) at %zu points from 0 to %.0f ms before the *\n"
              "of its time line, every %.0f ms, and let go on (SIGCONT) %.0f ms after the stop;\n"
              "%d time%s each. A refused run (status 12) must leave the clock as it was.\n\n",
              points.size(), static_cast<double>(options.farthest_ns) / kNsPerMs,
              static_cast<double>(options.step_ns) / kNsPerMs,
              static_cast<double>(options.hold_ns) / kNsPerMs, options.repeats,
              options.repeats == 1 ? "" : "s");
  std::printf("%4s  %-8s %-9s %-6s %-5s %9s %9s %7s  %6s  %9s  %s\n", "run", "program", "privilege",
              "mode", "slice", "before ms", "stopped", "held ms", "status", "error ms", "report");
  std::fflush(stdout);

  std::vector<std::vector<Outcome>> outcomes(variants.size());
  // Starts from the same value in every sweep and is handed to PlanOf along with the run number.
  uint64_t state = 0x5E1C10C4ull;
  int i = 0;
  for (int repeat = 0; repeat < options.repeats && g_stop == 0; ++repeat) {
    for (const int64_t before : points) {
      for (size_t v = 0; v < variants.size() && g_stop == 0; ++v) {
        const Variant& variant = variants[v];
        Plan plan = PlanOf(i, state);
        if (variant.exact) plan.options.emplace_back("--exact");
        plan.stop = Stop{before, options.hold_ns};
        plan.service = variant.service;
        plan.line_delay_ms = line_delay_ms;
        ClearOfMidnight(plan);
        // A fresh copy for each run keeps one variant's restrictions from carrying over to the
        // next.
        Placements these = placements;
        these.program.without_sys_nice = !variant.privileged;
        these.program.without_slice = !variant.slice;
        Run run;
        const Result r = run.Execute(variant.program, plan, these);
        ++i;
        std::printf("%4d  %-8s %-9s %-6s %-5s %9.0f ", i, variant.program.name.c_str(),
                    variant.privileged && privileged ? "with" : "without", variant.exact ? "exact" : "design",
                    variant.slice ? "with" : "no", static_cast<double>(before) / kNsPerMs);
        // Zero means the instant was not recorded, as when a run fails before its stop.
        if (r.stopped_ns != 0 && r.held_mark_ns != 0) {
          std::printf("%9.3f %7.3f  ", r.StoppedBeforeMarkMs(), r.HeldMs());
        } else {
          std::printf("%9s %7s  ", "?", "?");
        }
        if (!r.ok) {
          std::printf("failed: %s%s%s\n", r.failure.c_str(), run.kept() ? "; its files are in " : "",
                      run.kept() ? run.folder().c_str() : "");
        } else {
          std::printf("%6d  %9s  %s\n", r.status, r.refused ? "" : Cell(r).c_str(), r.report.c_str());
        }
        std::fflush(stdout);
        outcomes[v].push_back({before, r});
      }
    }
  }
  if (g_stop != 0) std::printf("Stopped.\n");

  bool all = true;
  for (size_t v = 0; v < variants.size(); ++v) {
    int set = 0, refused = 0, failed = 0, beyond = 0, refused_clear = 0;
    const Outcome* worst = nullptr;
    for (const Outcome& o : outcomes[v]) {
      if (!o.result.ok) {
        ++failed;
        continue;
      }
      if (o.result.refused) {
        // With a 30 ms hold, a stop 50 ms before the * ends about 20 ms ahead of it and is counted
        // here; a stop 20 ms before lasts past the * and is not.
        ++refused;
        // The program was going again before the * came: nothing held it there.
        if (o.result.continued_ns + kClearOfMarkNs < o.result.held_mark_ns) ++refused_clear;
        continue;
      }
      ++set;
      if (std::fabs(o.result.ErrorMs()) > kSetAimMs) ++beyond;
      // Compared by size, whatever the sign; on a tie the earlier run stays. The pointer remains
      // valid because the outcomes no longer grow.
      if (!worst || std::fabs(o.result.ErrorMs()) > std::fabs(worst->result.ErrorMs())) worst = &o;
    }
    // Only a failed run, or a variant with no run at all, spoils the exit status. Refusals and
    // runs beyond the aim do not.
    all = all && failed == 0 && !outcomes[v].empty();
    std::printf("\n%s: %d set, %d refused (status 12), %d failed.\n", variants[v].Name().c_str(), set,
                refused, failed);
    if (refused_clear > 0) {
      std::printf("%d of the refused were let go on more than %.0f ms before the *.\n", refused_clear,
                  static_cast<double>(kClearOfMarkNs) / kNsPerMs);
    }
    if (worst) {
      std::printf("The farthest set from the mark: %.3f ms, stopped %.0f ms before the *.\n",
                  worst->result.ErrorMs(), static_cast<double>(worst->before_ns) / kNsPerMs);
    }
    if (variants[v].exact) {
      std::printf("Aim, no run set more than %.0f ms from the mark: %d beyond it, %s.\n", kSetAimMs,
                  beyond, beyond == 0 ? "met" : "missed");
    }
  }

  // Each point a row, each kind of run a column: the error of a set clock in
  // ms, 12 for a refusal.
  std::printf("\n| stop before the * ms (load: %s, hold %.0f ms) |", load.c_str(),
              static_cast<double>(options.hold_ns) / kNsPerMs);
  for (const Variant& v : variants) std::printf(" %s |", v.Name().c_str());
  std::printf("\n|---|");
  for (size_t v = 0; v < variants.size(); ++v) std::printf("---|");
  std::printf("\n");
  std::map<int64_t, std::vector<std::string>> rows;
  // Every point gets one empty cell per variant beforehand, so points not reached after a stop
  // request still print a full row.
  for (const int64_t before : points) rows[before].assign(variants.size(), "");
  for (size_t v = 0; v < variants.size(); ++v) {
    for (const Outcome& o : outcomes[v]) {
      std::string& cell = rows[o.before_ns][v];
      // Repeats share a cell in the order they ran, for example "0.12, 12, failed".
      cell += (cell.empty() ? "" : ", ") + Cell(o.result);
    }
  }
  for (const auto& [before, cells] : rows) {
    std::printf("| %.0f |", static_cast<double>(before) / kNsPerMs);
    for (const std::string& cell : cells) std::printf(" %s |", cell.c_str());
    std::printf("\n");
  }
  // A stop request outranks the results: 130 is the shell's usual status for a program ended by
  // SIGINT.
  if (g_stop != 0) return 130;
  return all ? 0 : 1;
}

}  // namespace telclock::bench
