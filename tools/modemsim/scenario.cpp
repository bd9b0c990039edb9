/*
 * Keeps one table that ties each scenario to its command-line name and its help line, and derives
 * from a scenario how the modem behaves up to the result of the call. The lookups by name and by
 * value both scan that table, so the two directions cannot disagree. QuirksOf shapes the modem
 * when the Simulator is built, while DialResultOf is asked once the dial delay is over. Faults
 * that come after CONNECT, or on opening the device, are not decided here but in TimeService and
 * Simulator.
 */
#include "tools/modemsim/scenario.h"

namespace modemsim {
namespace {

// A new enumerator needs a row here, or no name selects it and ScenarioName gives "?" for it.
constexpr ScenarioInfo kScenarios[] = {
    {Scenario::kNormal, "normal",
     "a good modem and service: echo, OK, CONNECT 1200, a line and its * every second"},
    {Scenario::kSilent, "silent", "the modem never answers: no echo, no result codes"},
    {Scenario::kNumeric, "numeric", "numeric result codes only (0 OK, 5 CONNECT 1200 ...), V1 ignored"},
    {Scenario::kOkNoCr, "ok-no-cr", "OK is sent without the CR LF after it"},
    {Scenario::kBusy, "busy", "the dialled number is busy: BUSY"},
    {Scenario::kNoCarrier, "no-carrier", "the call is not answered: NO CARRIER"},
    {Scenario::kNoDialtone, "no-dialtone", "no telephone line: NO DIALTONE"},
    {Scenario::kNoMark, "no-mark", "connects, then time lines without the *"},
    {Scenario::kControl, "control",
     "bell, LF, NUL, 1Ah, FFh and 80h-FFh in the header and between the lines"},
    {Scenario::kFlood, "flood", "a burst of 1024 characters at once right after CONNECT"},
    {Scenario::kFloodOpen, "flood-open",
     "a burst of 1024 characters at once 0.5 s after the device is opened"},
    {Scenario::kNoise, "noise", "line noise (random bytes, never a *) between the time lines"},
    {Scenario::kHighBytes, "high-bytes",
     "time lines with the bytes FFh, B0h, DBh and 80h in place of their blanks"},
    {Scenario::kChatter, "chatter", "RING lines sent during the first 2 s after the device is opened"},
    {Scenario::kLongLine, "long-line", "after CONNECT, 3000 characters without a CR, then the service"},
    {Scenario::kVanishDial, "vanish-dial",
     "the modem disappears (like an unplugged USB modem) while the call is dialled"},
    {Scenario::kVanishMark, "vanish-mark",
     "the modem disappears half a second after the first * has been sent"},
    {Scenario::kLostCr, "lost-cr",
     "the CR after the * of the second time line is lost (its LF still comes)"},
    {Scenario::kVanishCr, "vanish-cr",
     "the modem disappears after the * of the second time line, before its CR"},
};

}  // namespace

std::span<const ScenarioInfo> AllScenarios() { return kScenarios; }

// The match is exact and case-sensitive: "busy" gives kBusy, "Busy" gives nullopt.
std::optional<Scenario> ScenarioByName(std::string_view name) {
  for (const ScenarioInfo& info : kScenarios) {
    if (info.name == name) return info.scenario;
  }
  return std::nullopt;
}

std::string_view ScenarioName(Scenario scenario) {
  for (const ScenarioInfo& info : kScenarios) {
    if (info.scenario == scenario) return info.name;
  }
  return "?";
}

// At most one of these three flags is set; kBusy, for example, leaves all of them false, since its
// fault lies in the dial result.
ModemQuirks QuirksOf(Scenario scenario) {
  ModemQuirks q;
  q.mute = scenario == Scenario::kSilent;
  q.numeric_only = scenario == Scenario::kNumeric;
  q.ok_without_line_end = scenario == Scenario::kOkNoCr;
  return q;
}

std::optional<ResultCode> DialResultOf(Scenario scenario) {
  switch (scenario) {
    case Scenario::kSilent:
    // Simulator::DialFinished handles this scenario before it asks for a result.
    case Scenario::kVanishDial:
      // With no result the Simulator stays in its dialling phase, so later input is logged but no
      // longer reaches the modem.
      return std::nullopt;
    case Scenario::kBusy:
      return ResultCode::kBusy;
    case Scenario::kNoCarrier:
      return ResultCode::kNoCarrier;
    case Scenario::kNoDialtone:
      return ResultCode::kNoDialtone;
    // Scenarios without a case connect, which is what starts the time service.
    default:
      return ResultCode::kConnect1200;
  }
}

}  // namespace modemsim
