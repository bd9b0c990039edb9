/*
 * Holds one picture of the terminal as a flat, row-by-row grid of cells and answers questions
 * about it in 1-based positions. Row reads through At, and Contains and Dump read through Row, so
 * these share one treatment of positions outside the grid. A shown date and time can also be
 * turned into an instant.
 */
#include "tests/harness/screen.h"

#include <cstdio>
#include <sstream>

#include "tests/harness/vt.h"

namespace telclock::e2e {

using namespace detail;

Screen::Screen(int rows, int columns)
    : rows_(rows), columns_(columns), cells_(static_cast<size_t>(rows * columns)) {}

std::string Screen::Row(int row) const {
  std::string text;
  for (int c = 1; c <= columns_; ++c) text += At(row, c).text;
  return TrimRight(std::move(text));
}

const ScreenCell& Screen::At(int row, int column) const {
  // Static, because a reference to it is returned.
  static const ScreenCell kBlank;
  if (row < 1 || row > rows_ || column < 1 || column > columns_) return kBlank;
  // In 80 columns, row 2, column 1 is cell 80.
  return cells_[static_cast<size_t>((row - 1) * columns_ + (column - 1))];
}

ScreenCell& Screen::MutableAt(int row, int column) {
  return cells_[static_cast<size_t>((row - 1) * columns_ + (column - 1))];
}

bool Screen::Contains(std::string_view text) const {
  for (int r = 1; r <= rows_; ++r) {
    // Text that wraps onto the next row is not found.
    if (Row(r).find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Screen::Dump() const {
  std::ostringstream out;
  for (int r = 1; r <= rows_; ++r) {
    out << (r < 10 ? " " : "") << r << "|" << Row(r) << "\n";
  }
  out << "cursor at " << cursor_.row << "," << cursor_.col
      << (cursor_.visible ? " shown" : " hidden") << "\n";
  return out.str();
}

bool PenState::IsReset() const {
  // An explicit colour 7 or 0 does not count as reset.
  return fg_default && bg_default && !bold && !underline && !italic && !blink && !reverse;
}

std::optional<std::chrono::sys_seconds> ShownInstant(const std::string& date,
                                                     const std::string& time) {
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int y = 0;
  char tail = 0;
  // tail catches anything after the third number, which makes the count 4 and the text invalid.
  if (date.size() != 10 || time.size() != 8 ||
      std::sscanf(date.c_str(), "%2u-%2u-%4d%c", &mo, &d, &y, &tail) != 3 ||
      std::sscanf(time.c_str(), "%2u:%2u:%2u%c", &h, &mi, &s, &tail) != 3) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{mo},
                                        std::chrono::day{d}};
  // Refuses days such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s};
}

}  // namespace telclock::e2e
