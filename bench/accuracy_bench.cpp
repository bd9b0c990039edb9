// accuracy_bench: how exactly a whole run of telclock (or telclkfd) sets the
// clock from modemsim's time service at 1200 bit/s.
//
// Each run starts a fresh modemsim (normal scenario, real UTC clock, paced at
// 120 characters a second) and the program against it, one run after the
// other, with a virtual clock file set hours or days off, TZ=UTC and a known
// /D difference. On the real clock the simulator's marks fall on the real
// seconds. The programs' clock counts UTC (their local time is UTC plus the
// difference), so after the run it takes
//   - the offset the program wrote into the clock file. The clock was set to
//     the whole second S of the time line at a real instant t, so
//     offset = S - t, which gives t;
//   - from modemsim's log the instant the time line's * was written (MARK) and
//     the instant the carriage return after it was written (MARKCR).
// and reports
//   error       the virtual clock after the run minus the true time (real
//               UTC): offset = S - t (negative: the clock is behind);
//   CR->set     from the CR's arrival to the clock being set: t - MARKCR;
// and, to see where the time goes, second->CR (when the CR left after the
// second S: one character at 1200 bit/s and the simulator's own delay; the
// error is minus the sum of these two) and CR->hang-up (modemsim seeing the
// program's side close: telclock closes the link before it sets the clock,
// telclkfd after), and the program's processor time (user and system, from
// wait4) beside them.
//
// The CR bounds what any run can do: the program cannot know the mark has
// come until the line end after it is in, one character time (8.33 ms) later.
//
// On a busy machine the simulator itself can be late, and its lateness would
// count against the program; so where it may, the benchmark runs modemsim at
// SCHED_FIFO on a processor of its own, with the program (and the load of
// --load) kept off that processor. --load N adds N busy loops beside the
// runs; --privilege runs the program without CAP_SYS_NICE, or with and
// without it in turn, so that both see the same machine; --mode does the
// same for the design's setting and the exact mode, --slice for the short
// scheduler slice the program asks for. --sweep stops the program around
// the mark instead, at points from 0 to 100 ms before it.
//
// This file holds the options and the sitting; bench/variant.h the kinds of
// run, bench/run.* one run and the plans of the runs' clocks,
// bench/sweep.* the sweep of stops, bench/processes.* the child processes,
// bench/records.* the reading of what a run leaves, bench/summary.* the
// figures, bench/common.* what they share.
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common.h"
#include "bench/plot.h"
#include "bench/processes.h"
#include "bench/run.h"
#include "bench/summary.h"
#include "bench/sweep.h"
#include "bench/variant.h"

using namespace telclock::bench;

namespace {

void Usage(std::FILE* to) {
  std::fprintf(to,
               "Usage: accuracy_bench [--program telclock|telclkfd|both] [--runs N] [--load N[,N...]]\n"
               "                      [--privilege with|without|both] [--mode design|exact|both]\n"
               "                      [--service design|acts|european|all] [--line-delay MS]\n"
               "                      [--plot FILE] [--slice with|without|both] [--samples N]\n"
               "                      [--sweep [--hold MS] [--farthest MS] [--step MS]]\n"
               "Runs the program N times (default 20), one after the other, against modemsim\n"
               "at 1200 bit/s with a virtual clock set hours or days off, and prints for each\n"
               "run and in summary the error of the clock it set against the simulator's\n"
               "mark, the time from the carriage return after the mark to the clock\n"
               "being set, and the program's processor time. Each run takes about 10 seconds.\n"
               "  --program both     telclock and telclkfd in turn, N runs each\n"
               "  --load N           N busy loops on the program's processors beside the runs;\n"
               "                     a list (0,28) runs every kind of run at each load in turn\n"
               "  --privilege        the runs with the benchmark's CAP_SYS_NICE (with), without\n"
               "                     it (without), or in turn (both, N runs each)\n"
               "  --mode             the design's setting at the carriage return (design), the\n"
               "                     exact mode (exact: the program's --exact), or in turn (both)\n"
               "  --service          modemsim's service: its own time code (design, the\n"
               "                     default), ACTS (acts), the European code (european), or\n"
               "                     the three in turn (all)\n"
               "  --line-delay MS    modemsim's one-way line delay, both ways (default 0)\n"
               "  --plot FILE        each run's error as a picture (SVG), a column a kind of\n"
               "                     run and a panel a load, beside the tables\n"
               "  --samples N        the program's --samples: N marks a call, the clock set\n"
               "                     from the one it chooses (design's service only)\n"
               "  --slice            the program with the short scheduler slice it asks for\n"
               "                     (with), with the kernel refusing it (without), or in turn\n"
               "  --sweep            each kind of run stopped (SIGSTOP) at points from 0 to\n"
               "                     --farthest MS (default 100) before the * of its time line,\n"
               "                     every --step MS (default 5), and let go on --hold MS\n"
               "                     (default 30) later, N times each (default 1): the status of\n"
               "                     each run and how far from the mark it set the clock\n"
               "Where it can (CAP_SYS_NICE, two processors or more), modemsim runs at\n"
               "SCHED_FIFO on a processor of its own, the program and the load kept off it.\n");
}

// "30", "2.5": a number of milliseconds from 0 to 1000 as modemsim takes it.
bool IsLineDelay(std::string_view text) {
  if (text.empty() || text.size() > 8 || text.front() == '.' || text.back() == '.') return false;
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots <= 1 && std::stod(std::string(text)) <= 1000;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program_name = "telclock";
  std::string privilege = "with";
  std::string mode = "design";
  std::string service = "design";
  std::string line_delay = "0";
  std::string slice = "with";
  int samples = 1;
  int runs = 20;
  bool runs_given = false;
  bool sweep = false;
  SweepOptions sweep_options;
  std::vector<int> loads = {0};
  std::string plot_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    // --name value or --name=value.
    std::optional<std::string_view> given;
    if (const size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      given = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    if (arg == "--sweep" && !given) {
      sweep = true;
      continue;
    }
    if ((arg == "--program" || arg == "--runs" || arg == "--load" || arg == "--privilege" ||
         arg == "--mode" || arg == "--service" || arg == "--line-delay" || arg == "--plot" ||
         arg == "--slice" || arg == "--hold" || arg == "--farthest" || arg == "--step" ||
         arg == "--samples") &&
        (given || i + 1 < argc)) {
      const std::string_view value = given ? *given : std::string_view(argv[++i]);
      if (arg == "--program") {
        program_name = value;
      } else if (arg == "--privilege") {
        privilege = value;
      } else if (arg == "--mode") {
        mode = value;
      } else if (arg == "--service") {
        service = value;
      } else if (arg == "--line-delay") {
        line_delay = value;
      } else if (arg == "--plot") {
        plot_file = value;
      } else if (arg == "--slice") {
        slice = value;
      } else if (arg == "--samples") {
        const std::optional<int64_t> n = ParseInteger(value);
        if (!n || *n < 1 || *n > 30) {
          std::fprintf(stderr, "accuracy_bench: --samples needs a count from 1 to 30\n");
          return 2;
        }
        samples = static_cast<int>(*n);
      } else if (arg == "--hold" || arg == "--farthest" || arg == "--step") {
        const std::optional<int64_t> ms = ParseInteger(value);
        const int64_t least = arg == "--step" ? 1 : 0;
        if (!ms || *ms < least || *ms > 900) {
          std::fprintf(stderr, "accuracy_bench: %s needs a time from %lld to 900 ms\n",
                       std::string(arg).c_str(), static_cast<long long>(least));
          return 2;
        }
        (arg == "--hold" ? sweep_options.hold_ns
         : arg == "--farthest" ? sweep_options.farthest_ns
                               : sweep_options.step_ns) = *ms * kNsPerMs;
      } else if (arg == "--load") {
        // One count, or several separated by commas: the sitting's loads in turn.
        loads.clear();
        for (std::string_view rest = value;;) {
          const size_t comma = rest.find(',');
          const std::optional<int64_t> n = ParseInteger(rest.substr(0, comma));
          if (!n || *n < 0 || *n > 10000 || loads.size() == 8) {
            std::fprintf(stderr, "accuracy_bench: --load needs up to 8 counts from 0 to 10000\n");
            return 2;
          }
          loads.push_back(static_cast<int>(*n));
          if (comma == std::string_view::npos) break;
          rest = rest.substr(comma + 1);
        }
      } else {
        const std::optional<int64_t> n = ParseInteger(value);
        if (!n || *n < 1 || *n > 10000) {
          std::fprintf(stderr, "accuracy_bench: --runs needs a count from 1 to 10000\n");
          return 2;
        }
        runs = static_cast<int>(*n);
        runs_given = true;
      }
      continue;
    }
    Usage(stderr);
    return 2;
  }
  const Program telclock = {"telclock", TELCLOCK_PATH, "TELCLOCK_COM1"};
  const Program telclkfd = {"telclkfd", TELCLKFD_PATH, "TELCLKFD_PORT0"};
  std::vector<Program> programs;
  if (program_name == "telclock" || program_name == "both") programs.push_back(telclock);
  if (program_name == "telclkfd" || program_name == "both") programs.push_back(telclkfd);
  if (programs.empty()) {
    std::fprintf(stderr, "accuracy_bench: --program is telclock, telclkfd or both\n");
    return 2;
  }
  if (privilege != "with" && privilege != "without" && privilege != "both") {
    std::fprintf(stderr, "accuracy_bench: --privilege is with, without or both\n");
    return 2;
  }
  if (mode != "design" && mode != "exact" && mode != "both") {
    std::fprintf(stderr, "accuracy_bench: --mode is design, exact or both\n");
    return 2;
  }
  if (service != "design" && service != "acts" && service != "european" && service != "all") {
    std::fprintf(stderr, "accuracy_bench: --service is design, acts, european or all\n");
    return 2;
  }
  if (!IsLineDelay(line_delay)) {
    std::fprintf(stderr, "accuracy_bench: --line-delay is a number of milliseconds from 0 to 1000\n");
    return 2;
  }
  if (slice != "with" && slice != "without" && slice != "both") {
    std::fprintf(stderr, "accuracy_bench: --slice is with, without or both\n");
    return 2;
  }
  // The sweep finds the line to hold by the design's service's marks.
  if (sweep && (service != "design" || !plot_file.empty())) {
    std::fprintf(stderr, "accuracy_bench: --sweep runs against the design's service, without --plot\n");
    return 2;
  }
  std::vector<std::string> services;
  for (const char* s : {"design", "acts", "european"}) {
    if (service == s || service == "all") services.emplace_back(s);
  }
  const std::vector<Variant> variants = VariantsOf(programs, privilege, slice, services, mode);

  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  // The simulator on the last of the benchmark's processors, at SCHED_FIFO,
  // and everything else off it: a late carriage return would count against
  // the program.
  Placements placements;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  int simulator_cpu = -1;
  if (CPU_COUNT(&allowed) >= 2 && CanRunFifo()) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) simulator_cpu = cpu;
    }
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(simulator_cpu, &own);
    cpu_set_t rest = allowed;
    CPU_CLR(simulator_cpu, &rest);
    placements.simulator.cpus = own;
    placements.simulator.fifo_priority = kSimulatorFifoPriority;
    placements.program.cpus = rest;
  }
  const bool privileged = HoldsCapability(CAP_SYS_NICE);

  if (sweep) sweep_options.repeats = runs_given ? runs : 1;
  const int total = sweep ? sweep_options.repeats *
                                static_cast<int>(variants.size() * SweepPoints(sweep_options))
                          : runs * static_cast<int>(variants.size());
  const int heaviest = *std::max_element(loads.begin(), loads.end());
  std::string loads_text;
  for (int n : loads) loads_text += (loads_text.empty() ? "" : ", then ") + std::to_string(n);
  std::printf("Accuracy of %s against modemsim: %d runs one after the other, 1200 bit/s,\n"
              "real UTC clock, TZ=UTC, the virtual clock 1 h to 4 days off.\n",
              program_name == "both" ? "telclock and telclkfd in turn" : program_name.c_str(),
              total * static_cast<int>(loads.size()));
  PrintMachine();
  if (simulator_cpu >= 0) {
    std::printf("modemsim: SCHED_FIFO %d on processor %d of its own, the program%s kept off it,\n"
                "so that its carriage return leaves on time (second->CR is the line's own).\n",
                kSimulatorFifoPriority, simulator_cpu, heaviest > 0 ? " and the load" : "");
  } else {
    std::printf("modemsim: ordinary priority, beside the program (%s): when it is held up,\n"
                "its carriage return leaves late and second->CR and the error show it.\n",
                CPU_COUNT(&allowed) < 2 ? "one processor" : "no privilege for SCHED_FIFO");
  }
  std::printf("Load: %s busy loop%s on the program's %d processors beside the runs%s.\n",
              loads_text.c_str(), loads.size() == 1 && loads[0] == 1 ? "" : "s",
              CPU_COUNT(placements.program.cpus ? &*placements.program.cpus : &allowed),
              loads.size() > 1 ? ", every kind of run at each load in turn" : "");
  if (privilege != "with" || !privileged) {
    std::printf("Privilege: %s.\n",
                !privileged ? "the benchmark has no CAP_SYS_NICE, so no run has it"
                : privilege == "both" ? "runs with and without CAP_SYS_NICE in turn"
                                      : "the runs without CAP_SYS_NICE");
  } else {
    std::printf("Privilege: the runs have the benchmark's CAP_SYS_NICE.\n");
  }
  // The chosen line is found by the report line's quote of the design's form.
  if (samples > 1 && (service != "design" || sweep)) {
    std::fprintf(stderr, "accuracy_bench: --samples runs against the design's service, without --sweep\n");
    return 2;
  }
  if (samples > 1) {
    std::printf("Samples: %d marks a call, the clock stepped to the one chosen.\n", samples);
  }
  if (slice != "with") {
    std::printf("Slice: %s (a filter makes the kernel refuse it).\n",
                slice == "both" ? "runs with and without the short slice in turn"
                                : "the runs without the short slice");
  }
  const std::string load_before = LoadAverage();
  std::printf("Load average before: %s\n", load_before.c_str());
  if (service != "design" || line_delay != "0") {
    std::printf("Services: %s; the line's one-way delay %s ms.\n",
                service == "all" ? "modemsim's own, ACTS and the European code in turn"
                                 : service.c_str(),
                line_delay.c_str());
  }
  std::printf("One character at 1200 bit/s: %.2f ms. Negative error: the clock is behind.\n\n",
              kCharacterMs);

  std::vector<PlotPanel> panels;
  int sweep_status = 0;
  uint64_t state = 0x7E1C10C4ull;
  int done_runs = 0;
  for (const int load : loads) {
    if (g_stop != 0) break;
    if (loads.size() > 1) std::printf("%s== %d busy loop%s\n", panels.empty() ? "" : "\n", load,
                                      load == 1 ? "" : "s");
    BusyLoops loops;
    // Bounded: a run takes about 10 s; the loops outlive a slow sitting, and
    // end by themselves after it.
    if (!loops.Start(load, placements.program.cpus, int64_t{total} * 30 * kNsPerSecond + 60 * kNsPerSecond)) {
      std::fprintf(stderr, "accuracy_bench: cannot start the busy loops\n");
      return 1;
    }
    if (sweep) {
      sweep_status = std::max(sweep_status, RunSweep(variants, placements, sweep_options, privileged,
                                                     line_delay, load == 0 ? "idle" : std::to_string(load) + " loops"));
      loops.Stop();
      continue;
    }

    std::printf("%4s  %-8s %-9s %-6s %-8s %-17s %4s %4s %8s %6s  %9s  %10s  %13s  %14s\n", "run", "program",
                "privilege", "mode", "service", "clock before", "/D", "nice", "slice us", "load", "error ms",
                "CR->set ms", "second->CR ms",
                "CR->hang-up ms  CPU s");
    std::fflush(stdout);

    std::vector<VariantResults> results;
    for (const Variant& v : variants) {
      results.push_back({v.Name(), v.exact, {}, 0, v.service, std::stod(line_delay)});
    }
    for (int i = 0; i < total && g_stop == 0; ++i) {
      const size_t v = static_cast<size_t>(i) % variants.size();
      const Variant& variant = variants[v];
      Plan plan = PlanOf(done_runs++, state);
      if (variant.exact) plan.options.emplace_back("--exact");
      plan.samples = samples;
      if (samples > 1) plan.options.emplace_back("--samples=" + std::to_string(samples));
      plan.service = variant.service;
      plan.line_delay_ms = line_delay;
      ClearOfMidnight(plan);
      if (loops.Running() != load) {
        std::printf("Only %d of the %d busy loops are left.\n", loops.Running(), load);
      }
      Placements these = placements;
      these.program.without_sys_nice = !variant.privileged;
      these.program.without_slice = !variant.slice;
      const std::string load_now = OneMinuteLoad();
      Run run;
      const Result r = run.Execute(variant.program, plan, these);
      const std::string nice = r.nice ? std::to_string(*r.nice) : "?";
      const std::string slice_us = r.slice_ns ? std::to_string(*r.slice_ns / 1000) : "?";
      std::printf("%4d  %-8s %-9s %-6s %-8s %-17s %+4d %4s %8s %6s  ", i + 1, variant.program.name.c_str(),
                  variant.privileged && privileged ? "with" : "without", variant.exact ? "exact" : "design",
                  variant.service.c_str(), OffsetText(r.start_offset_ns).c_str(),
                  r.difference_hours, nice.c_str(), slice_us.c_str(), load_now.c_str());
      if (!r.ok) {
        ++results[v].failed;
        std::printf("failed: %s%s%s\n", r.failure.c_str(), run.kept() ? "; its files are in " : "",
                    run.kept() ? run.folder().c_str() : "");
      } else {
        std::printf("%9.3f  %10.3f  %13.3f  %14.3f  %5.3f\n", r.ErrorMs(), r.LatencyMs(),
                    r.SecondToCrMs(), r.HangupMs(), r.CpuSeconds());
        results[v].done.push_back(r);
      }
      std::fflush(stdout);
    }
    loops.Stop();
    panels.push_back({load == 0 ? "idle" : std::to_string(load) + " loops", std::move(results)});
  }
  if (sweep) {
    std::printf("\nLoad average after: %s\n", LoadAverage().c_str());
    return g_stop != 0 ? 130 : sweep_status;
  }
  if (g_stop != 0) std::printf("Stopped.\n");

  int64_t latest_mark_late = 0;
  for (const PlotPanel& p : panels) {
    for (const VariantResults& v : p.variants) {
      for (const Result& r : v.done) latest_mark_late = std::max(latest_mark_late, r.mark_ns - r.second_ns);
    }
  }
  for (const PlotPanel& p : panels) {
    if (panels.size() > 1) std::printf("\n== %s\n", p.load.c_str());
    for (const VariantResults& v : p.variants) PrintSummary(v);
    PrintTable(p.variants, p.load);
  }
  std::printf("\nThe latest mark left %.1f us after its second.\n",
              static_cast<double>(latest_mark_late) / 1000.0);
  std::printf("Load average after: %s\n", LoadAverage().c_str());
  if (!plot_file.empty()) {
    const std::string subtitle = std::to_string(runs) + " run" + (runs == 1 ? "" : "s") +
                                 " of each kind, one after the other, at 1200 bit/s; load average " +
                                 load_before + " before, " + LoadAverage() + " after";
    std::FILE* f = std::fopen(plot_file.c_str(), "w");
    const std::string svg = PlotSvg(panels, "The error of the clock a whole run sets, against modemsim",
                                    subtitle);
    if (f == nullptr || std::fwrite(svg.data(), 1, svg.size(), f) != svg.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "accuracy_bench: cannot write the plot %s\n", plot_file.c_str());
      return 1;
    }
    std::printf("The plot: %s\n", plot_file.c_str());
  }
  if (g_stop != 0) return 130;
  bool all = true;
  for (const PlotPanel& p : panels) {
    for (const VariantResults& v : p.variants) all = all && v.failed == 0 && !v.done.empty();
  }
  return all ? 0 : 1;
}
