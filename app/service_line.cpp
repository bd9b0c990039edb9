/*
 * Turns the text received from a time service into the "MJD DDD HHMMSS UTC" code, or into a
 * sentence saying why it cannot be used. ReadServiceLine isolates the last line, picks the form
 * from the caller's choice or from length and mark, and gives the line to a reader for that form;
 * the reader checks fixed columns before taking values from them, and Convert then checks date
 * against day number and writes the code. Failures travel in the result's refusal, not as
 * exceptions, and no state is kept between calls. FormOfShape reuses the same reading for a line
 * still arriving, and ServiceLineWords works from the finished result.
 */
#include "app/service_line.h"

#include <cstdint>
#include <cstdio>

#include "app/calendar.h"

namespace telclock {

namespace {

// Both lengths count the closing mark but not the carriage return, which is removed before they
// are compared.
constexpr std::size_t kActsLength = 50;
constexpr std::size_t kEuropeanLength = 78;
// MJD of 1 January 1970.
constexpr int64_t kMjdOfEpoch = 40587;

struct Date {
  int64_t year;
  int month;
  int day;
};

// Days since 1 January 1970 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // The year is taken to begin in March, which puts 29 February at its very end, so a leap day
  // shifts no other month. January 2027 therefore counts as the eleventh month of 2026.
  const int64_t y = month <= 2 ? year - 1 : year;
  // The era must be rounded down, also for negative years, so that year_of_era stays within 0 to
  // 399.
  const int64_t era = FloorDiv(y, 400);
  const int64_t year_of_era = y - era * 400;
  // The fraction gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May, 306 for January.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days, and 719468 is the count from 1 March of year 0 to 1
  // January 1970. For 2027-01-01: 5 * 146097 + 9802 - 719468 = 20819.
  return era * 146097 + day_of_era - 719468;
}

// The inverse of DaysFromCivil. MJD 61408 is day 20821: era 5, day_of_era 9804, year_of_era 26,
// day_of_year 308, mp 10, which gives 3 January, and the year is 2000 + 26 + 1 = 2027.
Date CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t day_of_era = z - era * 146097;
  // The leap days are taken out before dividing by 365. Without that, day 1460, the 29 February
  // that closes the fourth year, would give year 4 instead of 3.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
  // mp counts from March, so 0 to 9 are March to December, and 10 and 11 are January and February
  // of the next calendar year, which the return line adds.
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Compares characters directly, so a noise byte above 7Fh is simply no digit, whether char is
// signed or not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) {
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  // An empty text is no number, although the loop finds nothing wrong with it.
  return !text.empty();
}

// The value of a text of decimal digits only (AllDigits).
int Value(std::string_view digits) {
  int value = 0;
  // The longest field passed in is the five-digit MJD, so int cannot overflow.
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

bool IsMark(char c) { return c == '*' || c == '#'; }

// True when each listed column (0-based) holds its character.
bool Holds(std::string_view line, std::initializer_list<std::pair<std::size_t, char>> columns) {
  for (const auto& [at, c] : columns) {
    // The columns are not checked against the line's length; both readers test the size earlier in
    // the same && chain.
    if (line[at] != c) return false;
  }
  return true;
}

std::string Two(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

// The UTC fields both forms carry, checked and made into the programs' own
// time code; a refusal for fields that are no time of a day, or whose date
// and MJD disagree.
struct UtcFields {
  int mjd;
  Date date;  // as the line writes it; a two-digit year stands for itself
  bool two_digit_year;
  int hour, minute, second;
};

// The date is checked before the time, so a line wrong in both is refused for its date. On refusal
// the time code is left unwritten.
void Convert(const UtcFields& f, ServiceLine& out) {
  const Date of_mjd = CivilFromDays(f.mjd - kMjdOfEpoch);
  // For a two-digit year the century comes from the MJD alone: 88069 is 2100-01-01 and agrees with
  // a written 00.
  const int64_t year = f.two_digit_year ? of_mjd.year % 100 : of_mjd.year;
  // Month and day need no range check of their own, because a month 13 can never equal one
  // computed from the MJD.
  if (year != f.date.year || of_mjd.month != f.date.month || of_mjd.day != f.date.day) {
    const std::string written = f.two_digit_year
                                    ? Two(static_cast<int>(f.date.year)) + "-" +
                                          Two(f.date.month) + "-" + Two(f.date.day)
                                    : std::to_string(f.date.year) + "-" + Two(f.date.month) +
                                          "-" + Two(f.date.day);
    out.refusal = "the date " + written + " disagrees with its MJD " + std::to_string(f.mjd);
    return;
  }
  const std::string time = Two(f.hour) + ":" + Two(f.minute) + ":" + Two(f.second);
  // Has to come before the range check below, which would otherwise call 23:59:60 no time of day.
  // Second 60 at any other time falls through to that check.
  if (f.hour == 23 && f.minute == 59 && f.second == 60) {
    out.refusal = "the line names the leap second " + time + ", which the clock cannot be set to";
    return;
  }
  if (f.hour > 23 || f.minute > 59 || f.second > 59) {
    out.refusal = "the time " + time + " is not a time of day";
    return;
  }
  // Counted from 1: for MJD 61408 it is 20821 - 20819 + 1 = 3, written as 003.
  const int64_t day_of_year = f.mjd - kMjdOfEpoch - DaysFromCivil(of_mjd.year, 1, 1) + 1;
  char day[8];
  std::snprintf(day, sizeof day, "%03d", static_cast<int>(day_of_year));
  char mjd[8];
  std::snprintf(mjd, sizeof mjd, "%05d", f.mjd);
  out.time_code = std::string(mjd) + " " + day + " " + Two(f.hour) + Two(f.minute) +
                  Two(f.second) + " UTC";
}

// "61408 27-01-03 09:16:56 00 0 +.1 045.0 UTC(NIST) *": the fields it uses
// and their separators are checked; the daylight-saving code and the
// time scale's name are not read.
void ReadActs(std::string_view line, ServiceLine& out) {
  out.form = LineForm::kActs;
  // Read before the size is tested, so callers must pass exactly 50 characters. Form and mark are
  // set first so that a refused line still carries them into the report.
  out.mark = line[49];
  // Columns from 0: MJD 0-4, date 6-13, time 15-22, leap digit 27, DUT1 29-31, advance 33-37, mark
  // 49. The size test must stay first, as the later ones index the line.
  const bool shape =
      line.size() == kActsLength && IsMark(line[49]) && AllDigits(line.substr(0, 5)) &&
      AllDigits(line.substr(6, 2)) && AllDigits(line.substr(9, 2)) &&
      AllDigits(line.substr(12, 2)) && AllDigits(line.substr(15, 2)) &&
      AllDigits(line.substr(18, 2)) && AllDigits(line.substr(21, 2)) &&
      line[27] >= '0' && line[27] <= '2' && (line[29] == '+' || line[29] == '-') &&
      IsDigit(line[31]) && AllDigits(line.substr(33, 3)) && IsDigit(line[37]) &&
      Holds(line, {{5, ' '}, {8, '-'}, {11, '-'}, {14, ' '}, {17, ':'}, {20, ':'}, {23, ' '},
                   {26, ' '}, {28, ' '}, {30, '.'}, {32, ' '}, {36, '.'}, {38, ' '}, {48, ' '}});
  if (!shape) {
    out.refusal = "the line is not of the ACTS form";
    return;
  }
  // "045.0" becomes 450. These values are stored ahead of Convert, so a line refused for its date
  // can still be described with its advance and DUT1.
  out.advance_tenths_ms = Value(line.substr(33, 3)) * 10 + (line[37] - '0');
  out.dut1_tenths = (line[29] == '-' ? -1 : 1) * (line[31] - '0');
  if (line[27] != '0') {
    // 1 announces an added second and 2 a dropped one. The line names no month for it, so its own
    // month is taken.
    out.leap.direction = line[27] == '1' ? 1 : -1;
    out.leap.month = Value(line.substr(9, 2));
    out.leap.this_month = true;
  }
  Convert({Value(line.substr(0, 5)),
           {Value(line.substr(6, 2)), Value(line.substr(9, 2)), Value(line.substr(12, 2))},
           true, Value(line.substr(15, 2)), Value(line.substr(18, 2)), Value(line.substr(21, 2))},
          out);
}

// "1995-01-23 20:58:51 MEZ  10402303260219950123195849740+40000500 ... *":
// the local date and time are checked for their shape only (their second
// is the line's), the UTC year to minute, the MJD, DUT1, the leap notice
// and the delay field by field; the zone, the calendar fields and the text
// are not read.
void ReadEuropean(std::string_view line, ServiceLine& out) {
  out.form = LineForm::kEuropean;
  // As with the other reader, the caller must pass the full length, here 78 characters, before
  // this column may be read.
  out.mark = line[77];
  const char hour_mark = line[13];
  // The 17 digits from column 37 are year, month, day, hour, minute and MJD run together; DUT1
  // follows at 54, the leap notice at 56 and the delay at 59.
  const bool shape =
      line.size() == kEuropeanLength && IsMark(line[77]) && AllDigits(line.substr(0, 4)) &&
      AllDigits(line.substr(5, 2)) && AllDigits(line.substr(8, 2)) &&
      AllDigits(line.substr(11, 2)) && AllDigits(line.substr(14, 2)) &&
      AllDigits(line.substr(17, 2)) && AllDigits(line.substr(37, 17)) &&
      (line[54] == '+' || line[54] == '-') && IsDigit(line[55]) &&
      (line[56] == '+' || line[56] == '-' || line[56] == '0') && AllDigits(line.substr(57, 2)) &&
      AllDigits(line.substr(59, 3)) && (hour_mark == ':' || hour_mark == 'A' || hour_mark == 'B') &&
      Holds(line, {{4, '-'}, {7, '-'}, {10, ' '}, {16, ':'}, {19, ' '}});
  if (!shape) {
    out.refusal = "the line is not of the European code's form";
    return;
  }
  if (hour_mark != ':') out.repeated_hour = hour_mark;
  out.advance_tenths_ms = Value(line.substr(59, 3)) * 10;
  out.dut1_tenths = (line[54] == '-' ? -1 : 1) * (line[55] - '0');
  const int utc_month = Value(line.substr(41, 2));
  if (line[56] != '0') {
    out.leap.direction = line[56] == '+' ? 1 : -1;
    out.leap.month = Value(line.substr(57, 2));
    // A notice may name a later month: "-12" in a June line leaves this false, and the words then
    // give the month's number.
    out.leap.this_month = out.leap.month == utc_month;
  }
  // The UTC digits stop at the minute, so the second comes from the local time: 20:58:51 with UTC
  // 1958 gives 195851. The date checked against the MJD is the UTC one, which may be the day
  // before the local date.
  Convert({Value(line.substr(49, 5)),
           {Value(line.substr(37, 4)), utc_month, Value(line.substr(43, 2))},
           false, Value(line.substr(45, 2)), Value(line.substr(47, 2)), Value(line.substr(17, 2))},
          out);
}

std::string Tenths(int tenths, bool sign) {
  // The sign is handled apart from the digits, since -3 / 10 is 0 and would lose it; -3 must come
  // out as -0.3.
  const int whole = (tenths < 0 ? -tenths : tenths) / 10;
  const int part = (tenths < 0 ? -tenths : tenths) % 10;
  std::string text = sign ? (tenths < 0 ? "-" : "+") : (tenths < 0 ? "-" : "");
  return text + std::to_string(whole) + "." + std::to_string(part);
}

}  // namespace

std::string_view LineFormName(LineForm form) {
  switch (form) {
    case LineForm::kActs: return "ACTS";
    case LineForm::kEuropean: return "European code";
    case LineForm::kDesign: break;
  }
  return {};
}

ServiceLine ReadServiceLine(std::string_view time_line, std::optional<LineForm> forced) {
  std::string_view line = time_line;
  // The final carriage return goes first; otherwise the search below would find it and leave an
  // empty line.
  if (line.ends_with('\r')) line.remove_suffix(1);
  // ACTS's and the European code's lines are the text's last line: what a
  // wait gathered before it (a line without a mark, noise) is not theirs.
  if (const std::size_t cr = line.rfind('\r'); cr != std::string_view::npos) {
    line.remove_prefix(cr + 1);
  }
  const bool marked = !line.empty() && IsMark(line.back());

  // Noise on the line before a good ACTS or European line (the wait took it
  // as part of the line): its last 50 or 78 characters are that line.
  const auto good_tail = [&](LineForm tail_form) -> std::optional<ServiceLine> {
    const std::size_t length = tail_form == LineForm::kActs ? kActsLength : kEuropeanLength;
    // Only a line longer than the form is tried; one of exact length is read below, where its
    // refusal is kept. A form named by the caller rules out the other one's tail.
    if (!marked || line.size() <= length || (forced && *forced != tail_form)) return std::nullopt;
    ServiceLine tail;
    if (tail_form == LineForm::kActs) {
      ReadActs(line.substr(line.size() - length), tail);
    } else {
      ReadEuropean(line.substr(line.size() - length), tail);
    }
    // A bad tail is no find at all: its refusal is dropped and the line is judged as a whole
    // further down.
    if (tail.refusal) return std::nullopt;
    return tail;
  };
  // (A line of either length is read as that form, good or not.)
  if (line.size() != kActsLength && line.size() != kEuropeanLength) {
    // The longer form is tried first; a line of 51 to 77 characters can only yield an ACTS tail.
    for (const LineForm tail_form : {LineForm::kEuropean, LineForm::kActs}) {
      if (std::optional<ServiceLine> tail = good_tail(tail_form)) return *tail;
    }
  }

  LineForm form = LineForm::kDesign;
  if (forced) {
    // A named form is taken without looking at the length, which is why the cases below test the
    // size again before calling a reader.
    form = *forced;
  } else if (marked && line.size() == kActsLength) {
    form = LineForm::kActs;
  } else if (marked && line.size() == kEuropeanLength) {
    form = LineForm::kEuropean;
  }

  ServiceLine out;
  switch (form) {
    case LineForm::kActs:
      if (line.size() == kActsLength) {
        ReadActs(line, out);
      } else {
        out.form = LineForm::kActs;
        out.refusal = "the line is not of the ACTS form";
      }
      break;
    case LineForm::kEuropean:
      if (line.size() == kEuropeanLength) {
        ReadEuropean(line, out);
      } else {
        out.form = LineForm::kEuropean;
        out.refusal = "the line is not of the European code's form";
      }
      break;
    case LineForm::kDesign:
      // Copies the whole text as received, earlier lines and carriage returns included, not the
      // trimmed last line.
      out.time_code = std::string(time_line);
      if (marked && line.back() == '#') {
        out.mark = '#';
        out.refusal = "the line is of no known form";
      }
      break;
  }
  // Keeps the rule that a refused line has no time code; the programs' own form has filled it in
  // before its mark is judged.
  if (out.refusal) out.time_code.clear();
  return out;
}

LineForm FormOfShape(std::string_view line) {
  if (line.empty() || !IsMark(line.back())) return LineForm::kDesign;
  // At exactly either length the mark is enough, so a garbled line still counts as that form and
  // is refused later with a reason.
  if (line.size() == kActsLength) return LineForm::kActs;
  if (line.size() == kEuropeanLength) return LineForm::kEuropean;
  if (line.size() < kActsLength) return LineForm::kDesign;
  // Any other length needs a full reading: two noise bytes before a good ACTS line give ACTS,
  // before a garbled one the programs' own form.
  const ServiceLine read = ReadServiceLine(line, std::nullopt);
  return read.refusal ? LineForm::kDesign : read.form;
}

std::string ServiceLineWords(const ServiceLine& line) {
  if (line.form == LineForm::kDesign) return {};
  std::string words(LineFormName(line.form));
  words += ", mark ";
  words += line.mark;
  // Tests whether a value is present, not whether it is 0, so an advance of 0 is still told. A
  // line refused for its shape has none, and its words end at the mark.
  if (line.advance_tenths_ms) {
    words += line.form == LineForm::kActs ? ", advance " + Tenths(*line.advance_tenths_ms, false)
                                          : ", delay " + std::to_string(*line.advance_tenths_ms / 10);
    words += " ms";
  }
  if (line.dut1_tenths) words += ", DUT1 " + Tenths(*line.dut1_tenths, true) + " s";
  if (line.leap.direction != 0) {
    words += line.leap.direction > 0 ? ", leap second added" : ", leap second dropped";
    words += line.leap.this_month ? std::string(" at the end of this month")
                                  : " at the end of month " + std::to_string(line.leap.month);
  }
  if (line.repeated_hour != 0) {
    // ReadEuropean stores only A or B here, so whatever is not A is the second pass through the
    // hour.
    words += line.repeated_hour == 'A' ? ", the first of the repeated hour"
                                       : ", the second of the repeated hour";
  }
  return words;
}

}  // namespace telclock
