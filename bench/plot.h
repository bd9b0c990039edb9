// The benchmark's figures as a picture: each run's error, one column of
// points for each kind of run with its median marked, a panel for each load
// of the sitting, written as an SVG document by our own code.
#pragma once

#include <string>
#include <vector>

#include "bench/summary.h"

namespace telclock::bench {

// One load of the sitting ("idle", "28 loops") and its kinds of run.
struct PlotPanel {
  std::string load;
  std::vector<VariantResults> variants;
};

// The SVG document under its title and a line about the sitting: the error
// in ms upwards (negative: the clock behind), with the character time's line
// (-8.33 ms, where the design's setting lands) and zero (where the exact
// mode aims).
std::string PlotSvg(const std::vector<PlotPanel>& panels, const std::string& title,
                    const std::string& subtitle);

}  // namespace telclock::bench
