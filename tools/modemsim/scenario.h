// The simulator's scenarios: a good line, and each of the ways a real modem or
// telephone line lets a program down.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "tools/modemsim/modem.h"

namespace modemsim {

enum class Scenario {
  kNormal,
  kSilent,
  kNumeric,
  kOkNoCr,
  kBusy,
  kNoCarrier,
  kNoDialtone,
  kNoMark,
  kControl,
  kFlood,
  kFloodOpen,
  kNoise,
  kHighBytes,
  kChatter,
  kLongLine,
  kVanishDial,
  kVanishMark,
  kLostCr,
  kVanishCr,
};

struct ScenarioInfo {
  Scenario scenario;
  std::string_view name;
  std::string_view summary;  // one line for --help
};

// Every scenario, in the order --help lists them.
std::span<const ScenarioInfo> AllScenarios();

std::optional<Scenario> ScenarioByName(std::string_view name);
std::string_view ScenarioName(Scenario scenario);

// How the scenario's modem answers commands.
ModemQuirks QuirksOf(Scenario scenario);

// What the modem answers after the dial delay; nothing for a modem that stays
// silent or vanishes instead.
std::optional<ResultCode> DialResultOf(Scenario scenario);

}  // namespace modemsim
