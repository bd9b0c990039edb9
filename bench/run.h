// One run of the benchmark: a fresh modemsim and the program against it, in a
// folder of its own, and what it measured; the plan of each run's virtual
// clock and difference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/common.h"
#include "bench/processes.h"

namespace telclock::bench {

struct Program {
  std::string name;
  std::string path;
  std::string port_variable;  // the variable that names the device of its default port
};

// How the simulator and the program are placed on the processors.
struct Placements {
  Placement simulator;
  Placement program;
};

// The program stopped around the * of its time line (the second * after the
// connection, the first time line's being the first): SIGSTOP `before_ns`
// before that * is due, SIGCONT `hold_ns` after the stop.
struct Stop {
  int64_t before_ns = 0;
  int64_t hold_ns = 0;
};

struct Plan {
  int64_t clock_offset_ns = 0;  // the virtual clock's offset before the run
  int difference_hours = 0;     // /D
  std::vector<std::string> options;  // the program's own, before /D
  std::string service = "design";    // modemsim's --service
  std::string line_delay_ms = "0";   // modemsim's --line-delay
  int samples = 1;                   // the program's --samples (1: none given)
  std::optional<Stop> stop;
};

struct Result {
  bool ok = false;
  std::string failure;
  int status = 0;
  // A run with a stop may end without time data (status 12) with the clock
  // untouched: then `refused`, and only the stop's figures and the report
  // line are known.
  bool refused = false;
  std::string report;        // the program's report line (the last line of its standard error)
  int64_t held_second_ns = 0;  // the second whose * the stop was planned around
  int64_t held_mark_ns = 0;    // that * written
  int64_t stopped_ns = 0;      // SIGSTOP sent
  int64_t continued_ns = 0;    // SIGCONT sent
  int64_t start_offset_ns = 0;
  int difference_hours = 0;
  int64_t error_ns = 0;    // the virtual clock after the run minus the true local time
  int64_t second_ns = 0;   // the second S of the time line, real UTC
  // The time line's mark written: its * (or ACTS's #), and for the European
  // code the CR after it, where its second begins.
  int64_t mark_ns = 0;
  int64_t cr_ns = 0;       // the CR after it written
  int64_t set_ns = 0;      // the clock set (exact: the * taken), from the offset written
  // In the exact mode the offset gives the instant at which the program took
  // the * (the clock reads S there), not when it set the clock: the
  // program's own part is then from the * written to the * taken.
  bool exact = false;
  int64_t hangup_ns = 0;   // modemsim saw the program's side close
  std::optional<int> nice;  // the program's nice value two seconds into the run
  std::optional<uint64_t> slice_ns;  // and its scheduler slice
  int64_t cpu_ns = 0;      // the program's processor time, user and system
  double ErrorMs() const { return static_cast<double>(error_ns) / kNsPerMs; }
  // CR->set, or in the exact mode *->taken.
  double LatencyMs() const {
    return static_cast<double>(set_ns - (exact ? mark_ns : cr_ns)) / kNsPerMs;
  }
  double SecondToCrMs() const { return static_cast<double>(cr_ns - second_ns) / kNsPerMs; }
  double HangupMs() const { return static_cast<double>(hangup_ns - cr_ns) / kNsPerMs; }
  double CpuSeconds() const { return static_cast<double>(cpu_ns) / kNsPerSecond; }
  // The stop's start before the held *, and its length.
  double StoppedBeforeMarkMs() const { return static_cast<double>(held_mark_ns - stopped_ns) / kNsPerMs; }
  double HeldMs() const { return static_cast<double>(continued_ns - stopped_ns) / kNsPerMs; }
};

class Run {
 public:
  Run();
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  const std::string& folder() const { return folder_; }
  bool kept() const { return keep_; }
  void Keep() { keep_ = true; }

  Result Execute(const Program& program, const Plan& plan, const Placements& placements);

 private:
  Result Fail(Result& r, std::string why);

  std::string folder_;
  bool keep_ = false;
};

// Run i's virtual clock: 1 hour to 4 days off, slow and fast in turn, with a
// sub-second part of its own; and a difference from a table that holds both
// signs and values that carry the hour over midnight. `state` carries the
// fixed sequence from run to run, so that every invocation tries the same.
Plan PlanOf(int i, uint64_t& state);
// Moves the virtual clock an hour back while the programs' local time of day
// (the virtual clock's UTC plus the run's difference), from now to the end of
// the run, would come near midnight.
void ClearOfMidnight(Plan& p);

}  // namespace telclock::bench
