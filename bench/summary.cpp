#include "bench/summary.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace telclock::bench {

namespace {

// The aims of the design's mode: a median error within 1 ms of one character
// time; the worst within 1 ms of it too (busy machine, no privilege).
constexpr double kMedianAimMs = 1.0;
constexpr double kWorstAimMs = 1.0;
// The aims of the exact mode: the median |error| under 0.1 ms, the worst
// under 0.5 ms idle and under 1 ms under load.
constexpr double kExactMedianAimMs = 0.1;
constexpr double kExactWorstAimMs = 0.5;
constexpr double kExactLoadWorstAimMs = 1.0;
// ACTS in the exact mode, its advance calibrated by the echo over the line:
// the median and the worst |error| within 1 ms.
constexpr double kActsExactAimMs = 1.0;
// ACTS's advance before an echo has calibrated it.
constexpr double kActsNominalAdvanceMs = 45.0;
// Processor time of a whole run, in every condition.
constexpr double kCpuAimSeconds = 0.3;
// A CR this much later than one character after the mark was held up in the
// simulator.
constexpr double kLateCrMs = 1.0;

std::string FirstLine(const std::string& path, std::string_view prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return line;
  }
  return {};
}

double Largest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace

std::string OffsetText(int64_t ns) {
  const char sign = ns < 0 ? '-' : '+';
  const int64_t ms = std::llabs(ns) / kNsPerMs;
  const int64_t s = ms / 1000;
  char text[48];
  std::snprintf(text, sizeof text, "%c%lldd %02lld:%02lld:%02lld.%03lld", sign,
                static_cast<long long>(s / kSecondsPerDay), static_cast<long long>(s / 3600 % 24),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60),
                static_cast<long long>(ms % 1000));
  return text;
}

Summary Summarise(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  double sum = 0;
  for (double v : values) {
    sum += v;
    if (std::fabs(v) > std::fabs(s.worst)) s.worst = v;
  }
  s.mean = sum / static_cast<double>(n);
  return s;
}

std::string LoadAverage() {
  std::string text = FirstLine("/proc/loadavg", "");
  // "0.52 0.58 0.59 1/467 12345": the three averages.
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one.empty() ? "unknown" : one + " " + five + " " + fifteen;
}

std::string OneMinuteLoad() {
  const std::string all = LoadAverage();
  return all.substr(0, all.find(' '));
}

void PrintMachine() {
  std::string cpu = FirstLine("/proc/cpuinfo", "model name");
  const size_t colon = cpu.find(':');
  cpu = colon == std::string::npos ? "" : cpu.substr(colon + 2);
  utsname u{};
  uname(&u);
  std::printf("Machine: %ld cores online%s%s, %s %s\n", sysconf(_SC_NPROCESSORS_ONLN),
              cpu.empty() ? "" : ", ", cpu.c_str(), u.sysname, u.release);
}

void PrintSummary(const VariantResults& v) {
  std::printf("\n%s: %zu runs measured, %d failed.\n", v.name.c_str(), v.done.size(), v.failed);
  if (v.done.empty()) return;
  std::vector<double> error, latency, second_to_cr, hangup, cpu;
  for (const Result& r : v.done) {
    error.push_back(r.ErrorMs());
    latency.push_back(r.LatencyMs());
    second_to_cr.push_back(r.SecondToCrMs());
    hangup.push_back(r.HangupMs());
    cpu.push_back(r.CpuSeconds());
  }
  static const char* const kRowNames[] = {"median", "mean", "worst"};
  const Summary s[5] = {Summarise(error), Summarise(latency), Summarise(second_to_cr),
                        Summarise(hangup), Summarise(cpu)};
  std::printf("%-42s  %9s  %10s  %13s  %14s  %6s\n", "", "error ms", "CR->set ms", "second->CR ms",
              "CR->hang-up ms", "CPU s");
  for (int row = 0; row < 3; ++row) {
    auto pick = [row](const Summary& x) { return row == 0 ? x.median : row == 1 ? x.mean : x.worst; };
    std::printf("%-42s  %9.3f  %10.3f  %13.3f  %14.3f  %6.3f\n", kRowNames[row], pick(s[0]),
                pick(s[1]), pick(s[2]), pick(s[3]), pick(s[4]));
  }
  // A CR that leaves late is the simulator held up (a busy machine): the
  // error of that run grows by it, the CR->set time does not.
  // (The services' own CRs are due elsewhere: ACTS's before its second.)
  int late_cr = 0;
  const double cr_due_ms = kCharacterMs + v.line_delay_ms;
  for (double ms : second_to_cr) late_cr += ms > cr_due_ms + kLateCrMs ? 1 : 0;
  if (late_cr > 0 && v.service == "design") {
    std::printf("%d runs had their CR leave more than %.0f ms after its due instant (second + %.2f ms):\n"
                "modemsim was held up there, and their error holds that delay.\n",
                late_cr, kLateCrMs, cr_due_ms);
  }
  const double most_cpu = Largest(cpu);
  std::printf("Aim, processor time under %.1f s a run: %.3f s at most, %s.\n", kCpuAimSeconds,
              most_cpu, most_cpu < kCpuAimSeconds ? "met" : "missed");
  const double median = std::fabs(s[0].median);
  const double worst = std::fabs(s[0].worst);
  if (v.service == "acts" && v.exact) {
    std::printf("Aim, ACTS with the echo calibration, median and worst |error| within %.0f ms: "
                "%.3f and %.3f ms, %s.\n",
                kActsExactAimMs, median, worst,
                median <= kActsExactAimMs && worst <= kActsExactAimMs ? "met" : "missed");
    return;
  }
  if (v.service == "acts") {
    // The design's setting at the CR, one character after a mark sent 45 ms
    // early that the line delays by its own delay.
    std::printf("No aim: ACTS's nominal advance of %.0f ms less the line's %.1f ms and one\n"
                "character puts the design's setting about %.2f ms early (measured %.3f ms).\n",
                kActsNominalAdvanceMs, v.line_delay_ms,
                kActsNominalAdvanceMs - v.line_delay_ms - kCharacterMs, s[0].median);
    return;
  }
  if (v.service == "european") {
    std::printf("No aim: the European code's second begins at the CR as the service sends it\n"
                "(its stated delay 0), so the line's %.1f ms puts the clock about that much\n"
                "behind (measured %.3f ms).\n",
                v.line_delay_ms, s[0].median);
    return;
  }
  if (v.exact) {
    std::printf("Aim, median |error| under %.1f ms: %.3f ms, %s.\n", kExactMedianAimMs, median,
                median < kExactMedianAimMs ? "met" : "missed");
    std::printf("Aim, worst |error| under %.1f ms idle, %.1f ms under load: %.3f ms, %s.\n",
                kExactWorstAimMs, kExactLoadWorstAimMs, worst,
                worst < kExactWorstAimMs          ? "met for both"
                : worst < kExactLoadWorstAimMs ? "met under load only"
                                               : "missed");
    return;
  }
  // The design sets the clock at the CR with the hundredths 0: one character
  // behind the mark (and the line's delay behind it) is the best it can do.
  const double behind_ms = kCharacterMs + v.line_delay_ms;
  const double median_off = std::fabs(median - behind_ms);
  const double worst_off = std::fabs(worst - behind_ms);
  std::printf("Aim, median error within %.0f ms of %.2f ms: %.3f ms, %s.\n", kMedianAimMs,
              behind_ms, median, median_off <= kMedianAimMs ? "met" : "missed");
  std::printf("Aim, worst error within %.0f ms of %.2f ms: %.3f ms, %s.\n", kWorstAimMs,
              behind_ms, worst, worst_off <= kWorstAimMs ? "met" : "missed");
}

void PrintTable(const std::vector<VariantResults>& variants, const std::string& load) {
  std::printf("\n| variant | load | runs | error median / worst ms | CR->set (exact: *->taken) median / worst ms "
              "| CPU median / worst s |\n|---|---|---|---|---|---|\n");
  for (const VariantResults& v : variants) {
    std::vector<double> error, latency, cpu;
    for (const Result& r : v.done) {
      error.push_back(r.ErrorMs());
      latency.push_back(r.LatencyMs());
      cpu.push_back(r.CpuSeconds());
    }
    const Summary e = Summarise(error);
    const Summary l = Summarise(latency);
    const Summary c = Summarise(cpu);
    std::printf("| %s | %s | %zu%s | %.2f / %.2f | %.2f / %.2f | %.3f / %.3f |\n", v.name.c_str(),
                load.c_str(), v.done.size(), v.failed > 0 ? (" (" + std::to_string(v.failed) + " failed)").c_str() : "",
                e.median, e.worst, l.median, l.worst, c.median, Largest(cpu));
  }
}

}  // namespace telclock::bench
