// The benchmark's figures: statistics of the runs, the machine and its load,
// and each variant's summary against its aims.
#pragma once

#include <string>
#include <vector>

#include "bench/run.h"

namespace telclock::bench {

// A clock offset as "+1d 02:03:04.567".
std::string OffsetText(int64_t ns);

struct Summary {
  double median = 0;
  double mean = 0;
  double worst = 0;  // farthest from zero
};
Summary Summarise(std::vector<double> values);

// The three load averages, and the first of them.
std::string LoadAverage();
std::string OneMinuteLoad();
void PrintMachine();

// One kind of run and its results.
struct VariantResults {
  std::string name;  // "telclock without CAP_SYS_NICE, exact"
  bool exact = false;
  std::vector<Result> done;
  int failed = 0;
  std::string service = "design";  // modemsim's --service
  double line_delay_ms = 0;         // modemsim's --line-delay
};

// The summary of one variant (median, mean and worst of every figure) and
// its aims.
void PrintSummary(const VariantResults& v);
// All variants side by side, one row each, as a Markdown table.
void PrintTable(const std::vector<VariantResults>& variants, const std::string& load);

}  // namespace telclock::bench
