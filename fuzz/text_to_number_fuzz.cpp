// Numbers from texts: TextToNumber against the C library's reading of the
// same number, and TextToInteger's rounding and overflow.
//
// Input: the text.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/errors.h"
#include "app/timecode.h"
#include "fuzz/fuzz_support.h"

namespace telclock::fuzz {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The number the text stands for, read another way: the skipped characters
// taken out, the longest leading piece of the form
// [+-] digits [. digits] [E|D [+-] digits] kept, D made E, and that read by
// strtod (in the C locale of the fuzzer). An exponent letter without digits
// after it is not part of the number.
double Reference(std::string_view text) {
  std::string s;
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') s += c;
  }
  size_t i = 0;
  std::string number;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) number += s[i++];
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) number += s[i++], ++digits;
  if (i < s.size() && s[i] == '.') {
    number += s[i++];
    while (i < s.size() && IsDigit(s[i])) number += s[i++], ++digits;
  }
  if (digits == 0) return 0.0;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e' || s[i] == 'D' || s[i] == 'd')) {
    size_t j = i + 1;
    std::string exponent = "e";
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) exponent += s[j++];
    const size_t first = j;
    while (j < s.size() && IsDigit(s[j])) exponent += s[j++];
    if (j > first) number += exponent;
  }
  return std::strtod(number.c_str(), nullptr);
}

bool SameDouble(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

}  // namespace
}  // namespace telclock::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace telclock;
  using namespace telclock::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const double value = TextToNumber(text);
  FUZZ_CHECK(SameDouble(value, Reference(text)));

  // Rounded to the nearest, halves to even (the default rounding mode of
  // nearbyint); what does not fit 16 bits is the overflow error.
  const double nearest = std::nearbyint(value);
  const bool fits = nearest >= -32768.0 && nearest <= 32767.0;
  EndingTrap trap;
  try {
    const int16_t integer = TextToInteger(text);
    FUZZ_CHECK(fits);
    FUZZ_CHECK(integer == nearest);
  } catch (const RunEnded&) {
    FUZZ_CHECK(!fits);
    FUZZ_CHECK(trap.code() == err::kOverflow);
  }
  return 0;
}
