// The sweep of stops around the mark: each kind of run with the program
// stopped (SIGSTOP) at points from 0 to 100 ms before the * of its time line
// and let go on (SIGCONT) after a hold, as a machine that takes the
// processor away from it there would. For each run the status and, when the
// clock was set, how far from the mark; the exact mode's aim is that no run
// it reports as set is more than 1 ms from the mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/processes.h"
#include "bench/records.h"
#include "bench/run.h"
#include "bench/variant.h"

namespace telclock::bench {

struct SweepOptions {
  int64_t farthest_ns = 100 * kNsPerMs;  // the points from 0 to this before the *
  int64_t step_ns = 5 * kNsPerMs;
  int64_t hold_ns = 30 * kNsPerMs;
  int repeats = 1;  // how often each point is tried for each kind of run
};

// How many points the sweep tries for each kind of run, each time.
size_t SweepPoints(const SweepOptions& options);

// In a run: waits for the first * the simulator writes (that of the first
// time line, whose second is S), stops the program `stop.before_ns` before
// the next one (S + 1, the * of the time line the program sets the clock
// from) and lets it go on `stop.hold_ns` later. Where the benchmark may,
// it waits at SCHED_FIFO on the program's processors (never on the
// simulator's), so that its signals go on time on a busy machine; the
// instants it sent them are in `r`. An empty text, or what went wrong.
std::string HoldAcrossMark(Child& run, const std::string& log_path, const Stop& stop,
                           const Placement& program, Result& r);

// Runs the sweep for the variants (each point for each variant in turn, so
// that all see the same machine), prints each run and the summary, and
// returns the benchmark's exit status.
int RunSweep(const std::vector<Variant>& variants, const Placements& placements,
             const SweepOptions& options, bool privileged, const std::string& line_delay_ms,
             const std::string& load);

}  // namespace telclock::bench
