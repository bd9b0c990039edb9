/*
 * Drives the modem's command interpreter with no device, clock or dial delay: a helper feeds it
 * characters one at a time and joins the echoes and result codes, which the tests compare with
 * exact strings. Echo, result form and quiet mode live in the Modem object and outlast a command.
 * A test therefore shares one modem where a setting must carry over to the next line and takes a
 * fresh one where lines must not affect each other. A dial command yields no result text here, so
 * it is checked through its CommandOutcome.
 */
#include "tools/modemsim/modem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modemsim {
namespace {

// Feeds each input to the modem and gathers what a line would carry back:
// the echo and, for an answered command, its result code.
std::string Converse(Modem& modem, const std::string& input, CommandOutcome* last = nullptr) {
  std::string out;
  for (char c : input) {
    bool complete = false;
    CommandOutcome outcome;
    out += modem.Receive(c, &complete, &outcome);
    if (complete) {
      // Formatted after Receive has taken the whole line, so the answer already has the form that
      // line selects: "ATV0\r" comes back as its echo and then "0\r", not "\r\nOK\r\n".
      if (outcome.action == CommandAction::kReply) out += modem.Format(outcome.result);
      // With several lines in one input the last completed one wins; if no line is completed, the
      // caller's outcome is left untouched.
      if (last != nullptr) *last = outcome;
    }
  }
  return out;
}

TEST(ModemTest, AnswersCommandsAsItsSettingsSay) {
  static const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> exchange;  // sent, answered
  } cases[] = {
      {"init command of the programs", {{"ATV1Q0E1Z\r", "ATV1Q0E1Z\r\r\nOK\r\n"}}},
      {"plain AT, lower case too", {{"AT\r", "AT\r\r\nOK\r\n"}, {"at\r", "at\r\r\nOK\r\n"}}},
      {"echo off from the next command on",
       {{"ATE0\r", "ATE0\r\r\nOK\r\n"}, {"AT\r", "\r\nOK\r\n"}, {"ATE1\r", "\r\nOK\r\n"},
        {"AT\r", "AT\r\r\nOK\r\n"}}},
      {"numeric results", {{"ATV0\r", "ATV0\r0\r"}, {"ATX9\r", "ATX9\r4\r"}}},
      {"quiet: no result codes", {{"ATQ1\r", "ATQ1\r"}, {"ATE0\r", "ATE0\r"}, {"AT\r", ""}}},
      {"Z restores E1 V1 Q0",
       {{"ATE0V0Q1\r", "ATE0V0Q1\r"}, {"ATZ\r", "\r\nOK\r\n"}, {"AT\r", "AT\r\r\nOK\r\n"}}},
      {"&F restores E1 V1 Q0 and reads on",
       {{"ATE0V0\r", "ATE0V0\r0\r"}, {"AT&FE0\r", "\r\nOK\r\n"}, {"AT\r", "\r\nOK\r\n"}}},
      {"the init command undoes E0 V0 Q1",
       {{"ATE0V0Q1\r", "ATE0V0Q1\r"}, {"ATV1Q0E1Z\r", "\r\nOK\r\n"}}},
      {"a bad command changes nothing",
       {{"ATE0J\r", "ATE0J\r\r\nERROR\r\n"}, {"ATE2\r", "ATE2\r\r\nERROR\r\n"},
        {"ATE0Y2\r", "ATE0Y2\r\r\nERROR\r\n"}, {"ATE0&D4\r", "ATE0&D4\r\r\nERROR\r\n"},
        {"AT\r", "AT\r\r\nOK\r\n"}}},
      {"blanks, and garbage before AT", {{"xx AT E1 V1\r", "xx AT E1 V1\r\r\nOK\r\n"}}},
      {"a line without AT is not answered", {{"hello\r", "hello\r"}, {"\r", "\r"}}},
      {"line feeds ignored, backspace edits",
       {{"\nATE0\r", "\nATE0\r\r\nOK\r\n"}, {"ATX\b\r", "\r\nOK\r\n"}}},
  };
  for (const auto& c : cases) {
    // One modem for the whole exchange, because later steps show what earlier ones left behind.
    // After the rejected "ATE0J", for example, "AT" is still echoed, so the E0 before the bad
    // letter did not take effect.
    Modem modem;
    for (const auto& [sent, answered] : c.exchange) {
      EXPECT_EQ(Converse(modem, sent), answered) << c.name << ": " << sent;
    }
  }
}

// The setup strings other clients of the service send before they dial: each
// is answered OK, and the settings in it that the simulator keeps apply.
TEST(ModemTest, TakesTheOrdinarySetupCommands) {
  static const struct {
    const char* line;
    const char* answer;  // after the echo of the line
  } cases[] = {
      {"ATB1&C0&D2E0L1M1Q0V1Y1\r", "\r\nOK\r\n"},
      {"ATB0\r", "\r\nOK\r\n"},
      {"AT&C1&D0\r", "\r\nOK\r\n"},
      {"AT&D3\r", "\r\nOK\r\n"},
      {"at&c1 &d2 l3 m0 y0\r", "\r\nOK\r\n"},
      {"ATM2L0\r", "\r\nOK\r\n"},
      {"ATB2\r", "\r\nERROR\r\n"},
      {"AT&C2\r", "\r\nERROR\r\n"},
      {"AT&D4\r", "\r\nERROR\r\n"},
      {"ATL4\r", "\r\nERROR\r\n"},
      {"ATM4\r", "\r\nERROR\r\n"},
      {"AT&\r", "\r\nERROR\r\n"},
      {"AT&Q0\r", "\r\nERROR\r\n"},
      // What is added to the programs' initialisation (--init) most often.
      {"ATM0\r", "\r\nOK\r\n"},
      {"AT&F&K0&S0&W\r", "\r\nOK\r\n"},
      {"ATS7=60S0=0\r", "\r\nOK\r\n"},
      {"ATX3 S11=55 M0 W2\r", "\r\nOK\r\n"},
      {"ATS256=1\r", "\r\nERROR\r\n"},
      {"ATS7=256\r", "\r\nERROR\r\n"},
      {"ATS7\r", "\r\nERROR\r\n"},
      {"ATS7=\r", "\r\nERROR\r\n"},
      {"AT&K5\r", "\r\nERROR\r\n"},
      {"AT&F1\r", "\r\nERROR\r\n"},
      {"ATW3\r", "\r\nERROR\r\n"},
  };
  for (const auto& c : cases) {
    // A new modem starts with echo on, so the full line is expected back even where it contains
    // E0: its characters are echoed before the CR puts the command into effect.
    Modem modem;
    EXPECT_EQ(Converse(modem, c.line), std::string(c.line) + c.answer) << c.line;
  }
  // E0 in the setup string holds from the next command on.
  Modem modem;
  Converse(modem, "ATB1&C0&D2E0L1M1Q0V1Y1\r");
  EXPECT_EQ(Converse(modem, "ATX4\r"), "\r\nOK\r\n");
  CommandOutcome outcome;
  // Echo is off by now and dialling gives no immediate result, so the text is empty and only the
  // outcome shows that the line was accepted.
  EXPECT_EQ(Converse(modem, "AT&C1&D2DT15555550100\r", &outcome), "");
  EXPECT_EQ(outcome.action, CommandAction::kDial);
  EXPECT_EQ(outcome.number, "15555550100");
}

TEST(ModemTest, DialTakesTheNumberAndAnswersLater) {
  // The number is what follows D and an optional T or P, with blanks dropped and commas kept:
  // "ATDP 555 0100" gives "5550100", "ATD9,5550100" gives "9,5550100".
  static const struct {
    const char* line;
    const char* number;
  } cases[] = {
      {"ATDT15555550100\r", "15555550100"},
      {"ATDP 555 0100\r", "5550100"},
      {"ATD9,5550100\r", "9,5550100"},
      {"atdt12345\r", "12345"},
      {"ATE1DT42\r", "42"},
  };
  for (const auto& c : cases) {
    Modem modem;
    CommandOutcome outcome;
    EXPECT_EQ(Converse(modem, c.line, &outcome), c.line) << c.line;  // echo only, no result yet
    EXPECT_EQ(outcome.action, CommandAction::kDial) << c.line;
    EXPECT_EQ(outcome.number, c.number) << c.line;
  }
  // Without a number there is nothing to dial, and the command is answered with ERROR at once.
  Modem modem;
  EXPECT_EQ(Converse(modem, "ATDT\r"), "ATDT\r\r\nERROR\r\n");
}

TEST(ModemTest, ResultCodesInBothForms) {
  Modem modem;
  EXPECT_EQ(modem.Format(ResultCode::kConnect1200), "\r\nCONNECT 1200\r\n");
  EXPECT_EQ(modem.Format(ResultCode::kNoCarrier), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(modem.Format(ResultCode::kNoDialtone), "\r\nNO DIALTONE\r\n");
  EXPECT_EQ(modem.Format(ResultCode::kBusy), "\r\nBUSY\r\n");
  // Sent only for its effect on the modem; the Format calls below then give digits.
  Converse(modem, "ATV0\r");
  EXPECT_EQ(modem.Format(ResultCode::kConnect1200), "5\r");
  EXPECT_EQ(modem.Format(ResultCode::kNoCarrier), "3\r");
  EXPECT_EQ(modem.Format(ResultCode::kBusy), "7\r");
}

TEST(ModemTest, FaultyModems) {
  // The V1 in the command does not bring the words back on this modem.
  Modem numeric(ModemQuirks{.numeric_only = true});
  EXPECT_EQ(Converse(numeric, "ATV1Q0E1Z\r"), "ATV1Q0E1Z\r0\r");
  EXPECT_EQ(numeric.Format(ResultCode::kConnect1200), "5\r");

  // Only OK loses its closing CR LF; CONNECT keeps both of its line ends.
  Modem cut(ModemQuirks{.ok_without_line_end = true});
  EXPECT_EQ(Converse(cut, "ATV1Q0E1Z\r"), "ATV1Q0E1Z\r\r\nOK");
  EXPECT_EQ(cut.Format(ResultCode::kConnect1200), "\r\nCONNECT 1200\r\n");

  // Neither echo nor result comes back, for the setup line or for the dial after it.
  Modem mute(ModemQuirks{.mute = true});
  EXPECT_EQ(Converse(mute, "ATV1Q0E1Z\rATDT1\r"), "");
}

TEST(ModemTest, OverlongLineIsAnErrorAndDoesNotGrow) {
  Modem modem;
  std::string line = "AT" + std::string(5000, 'E') + "\r";
  CommandOutcome outcome;
  // Echo goes off first, so that the expected answer is the bare result and not 5,000 echoed
  // characters before it.
  Converse(modem, "ATE0\r");
  EXPECT_EQ(Converse(modem, line, &outcome), "\r\nERROR\r\n");
  EXPECT_LE(outcome.line.size(), Modem::kMaxLine);
  // The CR ended the overlong line, so nothing of it spills into the next command.
  EXPECT_EQ(Converse(modem, "AT\r"), "\r\nOK\r\n");
}

}  // namespace
}  // namespace modemsim
