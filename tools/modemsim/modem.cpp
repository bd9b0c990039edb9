#include "tools/modemsim/modem.h"

#include <cctype>

namespace modemsim {
namespace {

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

const char* ResultText(ResultCode code) {
  switch (code) {
    case ResultCode::kOk: return "OK";
    case ResultCode::kConnect: return "CONNECT";
    case ResultCode::kRing: return "RING";
    case ResultCode::kNoCarrier: return "NO CARRIER";
    case ResultCode::kError: return "ERROR";
    case ResultCode::kConnect1200: return "CONNECT 1200";
    case ResultCode::kNoDialtone: return "NO DIALTONE";
    case ResultCode::kBusy: return "BUSY";
  }
  return "ERROR";
}

std::string Modem::Format(ResultCode code) const {
  if (quirks_.mute || settings_.quiet) return {};
  bool ok_cut = quirks_.ok_without_line_end && code == ResultCode::kOk;
  if (settings_.verbose && !quirks_.numeric_only) {
    std::string text = std::string("\r\n") + ResultText(code);
    if (!ok_cut) text += "\r\n";
    return text;
  }
  std::string text = std::to_string(static_cast<int>(code));
  if (!ok_cut) text += "\r";
  return text;
}

std::string Modem::Receive(char byte, bool* complete, CommandOutcome* outcome) {
  *complete = false;
  std::string echo;
  if (settings_.echo && !quirks_.mute) echo.push_back(byte);
  if (byte == '\r') {
    std::string line;
    line.swap(line_);
    bool overflow = line_overflow_;
    line_overflow_ = false;
    *complete = true;
    if (overflow) {
      *outcome = CommandOutcome{CommandAction::kReply, ResultCode::kError, {}, line};
    } else {
      *outcome = Execute(line);
    }
    return echo;
  }
  if (byte == '\n') return echo;
  if (byte == '\b' || byte == 0x7f) {
    if (!line_.empty()) line_.pop_back();
    return echo;
  }
  if (line_.size() < kMaxLine) {
    line_.push_back(byte);
  } else {
    line_overflow_ = true;
  }
  return echo;
}

CommandOutcome Modem::Execute(const std::string& line) {
  CommandOutcome out;
  out.line = line;
  // A modem listens for "AT" and ignores whatever came before it.
  size_t start = std::string::npos;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (Upper(line[i]) == 'A' && Upper(line[i + 1]) == 'T') {
      start = i + 2;
      break;
    }
  }
  if (start == std::string::npos) return out;

  auto error = [&out]() {
    out.action = CommandAction::kReply;
    out.result = ResultCode::kError;
    return out;
  };

  // Settings take effect only when the whole line is good.
  ModemSettings next = settings_;
  size_t i = start;
  while (i < line.size()) {
    char c = Upper(line[i++]);
    if (IsBlank(c)) continue;
    if (c == 'D') {
      size_t j = i;
      if (j < line.size() && (Upper(line[j]) == 'T' || Upper(line[j]) == 'P')) ++j;
      std::string number;
      for (; j < line.size(); ++j) {
        if (!IsBlank(line[j])) number.push_back(line[j]);
      }
      if (number.empty()) return error();
      settings_ = next;
      out.action = CommandAction::kDial;
      out.number = number;
      return out;
    }
    if (c == 'Z') {
      // Reset; the rest of the line is not read.
      settings_ = ModemSettings{};
      out.action = CommandAction::kReply;
      out.result = ResultCode::kOk;
      return out;
    }
    // S registers: Sn=v, both 0 to 255; kept nowhere, as no setting here
    // depends on them.
    if (c == 'S') {
      const auto number = [&line, &i](int& value) {
        const size_t first = i;
        value = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i - first < 3) {
          value = value * 10 + (line[i++] - '0');
        }
        return i > first && value <= 255;
      };
      int reg = 0;
      int value = 0;
      if (!number(reg) || i >= line.size() || line[i++] != '=' || !number(value)) return error();
      continue;
    }
    // The extended set: &C, &D, &F, &K, &S, &W.
    bool extended = false;
    if (c == '&') {
      if (i >= line.size()) return error();
      extended = true;
      c = Upper(line[i++]);
    }
    // Commands of a letter with an optional single-digit argument.
    int arg = 0;
    if (i < line.size() && line[i] >= '0' && line[i] <= '9') arg = line[i++] - '0';
    if (extended) {
      switch (c) {
        case 'C':  // carrier detect follows the carrier, or is always on
          if (arg > 1) return error();
          break;
        case 'D':  // what a DTR drop does: nothing, command mode, hang up, reset
          if (arg > 3) return error();
          break;
        case 'F':  // the factory settings, then the rest of the line
          if (arg != 0) return error();
          next = ModemSettings{};
          break;
        case 'K':  // flow control: none, RTS/CTS, XON/XOFF ...
          if (arg > 4) return error();
          break;
        case 'S':  // DSR always on, or as the call
        case 'W':  // store the settings in profile 0 or 1
          if (arg > 1) return error();
          break;
        default:
          return error();
      }
      continue;
    }
    switch (c) {
      case 'E':
      case 'V':
      case 'Q':
        if (arg > 1) return error();
        if (c == 'E') next.echo = arg == 1;
        if (c == 'V') next.verbose = arg == 1;
        if (c == 'Q') next.quiet = arg == 1;
        break;
      case 'H':  // on hook: there is no call in command mode
      case 'L':  // speaker volume
      case 'M':  // speaker on or off
        if (arg > 3) return error();
        break;
      case 'X':  // result code set
        if (arg > 4) return error();
        break;
      case 'B':  // the line's standard at 1200 bit/s: CCITT or Bell
      case 'Y':  // long space disconnect
        if (arg > 1) return error();
        break;
      case 'W':  // the connect message's form
        if (arg > 2) return error();
        break;
      default:
        return error();
    }
  }
  settings_ = next;
  out.action = CommandAction::kReply;
  out.result = ResultCode::kOk;
  return out;
}

}  // namespace modemsim
