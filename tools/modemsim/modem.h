// The command side of an AT-command modem: collects the command line, echoes
// it, interprets it and words the result codes. It does no I/O and keeps no
// time; the simulator feeds it the received bytes and sends what it returns.
#pragma once

#include <cstddef>
#include <string>

namespace modemsim {

// The result codes the simulated modem can give, with their numeric forms.
enum class ResultCode {
  kOk = 0,
  kConnect = 1,
  kRing = 2,
  kNoCarrier = 3,
  kError = 4,
  kConnect1200 = 5,
  kNoDialtone = 6,
  kBusy = 7,
};

// The verbose text of a result code: "OK", "CONNECT 1200", "NO CARRIER" ...
const char* ResultText(ResultCode code);

// The settings that ATZ restores: echo on (E1), verbose results (V1), results
// not suppressed (Q0).
struct ModemSettings {
  bool echo = true;
  bool verbose = true;
  bool quiet = false;
};

// Ways a faulty modem differs from a good one.
struct ModemQuirks {
  bool mute = false;                // neither echo nor any result code
  bool numeric_only = false;        // V1 is accepted but results stay numeric
  bool ok_without_line_end = false;  // "OK" ends without its CR LF
};

// What a complete command line asks of the line side.
enum class CommandAction {
  kNone,  // not a command (no "AT" in it): no reply at all
  kReply,  // answered at once with the result code
  kDial,   // go off hook and dial `number`; the result comes when the call does
};

struct CommandOutcome {
  CommandAction action = CommandAction::kNone;
  ResultCode result = ResultCode::kOk;  // for kReply
  std::string number;                   // for kDial: the dial string as given
  std::string line;                     // the command line as received, without its CR
};

class Modem {
 public:
  // Longest command line kept; a longer one is answered with ERROR.
  static constexpr size_t kMaxLine = 255;

  explicit Modem(ModemQuirks quirks = {}) : quirks_(quirks) {}

  // Takes one received byte in command mode. Returns the bytes to send back
  // (the echo, when E1 is in force) and, at a carriage return, sets *complete
  // to true and *outcome to what the line asks. Line feeds are ignored,
  // backspace (08h) and DEL (7Fh) take back the last character.
  std::string Receive(char byte, bool* complete, CommandOutcome* outcome);

  // The bytes of a result code as the settings and quirks word it:
  // "\r\nOK\r\n" when verbose, "0\r" when numeric, nothing when quiet.
  std::string Format(ResultCode code) const;

  // Interprets one command line (without its CR) and applies its settings.
  CommandOutcome Execute(const std::string& line);

  const ModemSettings& settings() const { return settings_; }

 private:
  ModemQuirks quirks_;
  ModemSettings settings_;
  std::string line_;
  bool line_overflow_ = false;
};

}  // namespace modemsim
