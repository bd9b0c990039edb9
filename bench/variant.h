// The kinds of run of a sitting: a program, with or without CAP_SYS_NICE,
// with or without the short slice, in the design's mode or the exact one,
// against one of modemsim's services.
#pragma once

#include <string>
#include <vector>

#include "bench/run.h"

namespace telclock::bench {

struct Variant {
  Program program;
  bool privileged = true;
  bool exact = false;
  std::string service = "design";
  bool slice = true;
  std::string Name() const {
    return program.name + (privileged ? " with" : " without") + " CAP_SYS_NICE" +
           (slice ? "" : ", no slice") + (exact ? ", exact" : "") +
           (service != "design" ? ", " + service : std::string());
  }
};

// The variants that the options ask for, in turn: each program with and then
// without the privilege, each with and then without the slice, each against
// each service, in the design's mode and then the exact one. The privilege
// and the slice are "with", "without" or "both", the mode "design", "exact"
// or "both".
inline std::vector<Variant> VariantsOf(const std::vector<Program>& programs,
                                       const std::string& privilege, const std::string& slice,
                                       const std::vector<std::string>& services,
                                       const std::string& mode) {
  std::vector<Variant> variants;
  for (const Program& p : programs) {
    for (const bool with : {true, false}) {
      if (with ? privilege == "without" : privilege == "with") continue;
      for (const bool sliced : {true, false}) {
        if (sliced ? slice == "without" : slice == "with") continue;
        for (const std::string& s : services) {
          if (mode != "exact") variants.push_back({p, with, false, s, sliced});
          if (mode != "design") variants.push_back({p, with, true, s, sliced});
        }
      }
    }
  }
  return variants;
}

}  // namespace telclock::bench
