/*
 * Builds one SVG document as a string, appended piece by piece. PlotSvg first walks every result
 * to find the range of errors, widens it to whole tick steps, and derives the width from the
 * number of variants; the later coordinates follow from these. It then writes the header, the axis
 * with its two reference lines, and the panels from left to right, with a running x that carries
 * the position from column to column. The helpers before it format numbers, escape text and choose
 * colours, labels and ticks. No state outlives a call.
 */
#include "bench/plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "bench/common.h"

namespace telclock::bench {
namespace {

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// Works in a single pass over the input, so the ampersands it inserts are not escaped again: "a<b"
// becomes "a&lt;b".
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The colours of a program's two modes: the design's setting full, the
// exact mode lighter.
std::string ColourOf(const VariantResults& v) {
  const bool telclkfd = v.name.starts_with("telclkfd");
  if (telclkfd) return v.exact ? "#f5a05a" : "#c4500a";
  return v.exact ? "#6fa8e8" : "#1f4e9c";
}

// "telclock without CAP_SYS_NICE, exact, acts" as its program and the rest:
// "without, exact, acts".
std::pair<std::string, std::string> LabelOf(const VariantResults& v) {
  std::string name = v.name;
  const size_t space = name.find(' ');
  // A name without a space gives npos here, and substr then takes the whole name as the program.
  std::string program = name.substr(0, space);
  std::string rest = space == std::string::npos ? "" : name.substr(space + 1);
  if (const size_t cap = rest.find(" CAP_SYS_NICE"); cap != std::string::npos) {
    // The erased text includes its leading blank, so the comma that follows closes up to
    // "without".
    rest.erase(cap, std::string(" CAP_SYS_NICE").size());
  }
  if (!v.exact) rest += ", design";
  return {program, rest};
}

// Takes a copy, so that sorting leaves the caller's run order alone. The list must not be empty,
// since n / 2 - 1 would wrap around; PlotSvg checks this first. The values 3, 1, 10, 2 give (2 +
// 3) / 2 = 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A tick step of 1, 2 or 5 times a power of ten giving about eight ticks.
double TickStep(double span) {
  // The span must be above zero for the logarithm. A span of 30 gives raw 3.75 and power 1; 1 and
  // 2 are too small, so the step is 5.
  const double raw = span / 8;
  const double power = std::pow(10, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (raw <= m * power) return m * power;
  }
  // Reached when raw lies above five times the power: a span of 56 gives raw 7 and so a step of
  // 10.
  return 10 * power;
}

}  // namespace

std::string PlotSvg(const std::vector<PlotPanel>& panels, const std::string& title,
                    const std::string& subtitle) {
  // The range: every run, zero and the character time, with a margin.
  double low = -kCharacterMs;
  // Starting from these two values instead of the first result keeps both reference lines in the
  // picture, and the span above zero, even when no run is done.
  double high = 0;
  for (const PlotPanel& p : panels) {
    for (const VariantResults& v : p.variants) {
      for (const Result& r : v.done) {
        low = std::min(low, r.ErrorMs());
        high = std::max(high, r.ErrorMs());
      }
    }
  }
  // With no results the span is 8.33, raw is 1.04 and the step is 2. The quarter step of margin
  // then widens the range to -10 up to 2, both whole multiples of the step, so that zero falls on
  // a tick.
  const double step = TickStep(high - low);
  low = std::floor((low - step / 4) / step) * step;
  high = std::ceil((high + step / 4) / step) * step;

  const double column = 96;
  const double left = 70;
  const double top = 84;
  const double plot_height = 360;
  const double gap = 24;  // between panels
  double width = left + 16;
  // Each panel adds its columns and one gap, the same amount by which x moves on below; the two
  // sums must stay in step or the last panel misses the right edge.
  for (const PlotPanel& p : panels) width += column * static_cast<double>(p.variants.size()) + gap;
  const double height = top + plot_height + 64;
  // SVG counts y downwards, so the highest error maps to the top. With a range of -10 to 2, zero
  // lies at 84 + 2 / 12 * 360 = 144.
  auto y_of = [&](double ms) { return top + (high - ms) / (high - low) * plot_height; };

  std::string svg;
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Number(width) + "\" height=\"" +
         Number(height) + "\" viewBox=\"0 0 " + Number(width) + " " + Number(height) +
         "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + Escaped(title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  svg += "<text x=\"" + Number(left) + "\" y=\"20\" font-size=\"14\" font-weight=\"bold\">" +
         Escaped(title) + "</text>\n";
  svg += "<text x=\"" + Number(left) + "\" y=\"38\" fill=\"#444444\">" + Escaped(subtitle) +
         "</text>\n";
  svg += "<text x=\"" + Number(left) + "\" y=\"54\" fill=\"#444444\">A point each run: the "
         "clock after the run minus the true time, ms (below 0 the clock is behind); a bar its "
         "kind's median</text>\n";

  // The axis: ticks and their grid, zero and the character time.
  const double right = width - 16;
  // The half step of slack keeps the last tick when repeated addition has drifted a little past
  // high.
  for (double t = low; t <= high + step / 2; t += step) {
    const double y = y_of(t);
    svg += "<line x1=\"" + Number(left) + "\" y1=\"" + Number(y) + "\" x2=\"" + Number(right) +
           "\" y2=\"" + Number(y) + "\" stroke=\"#e4e4e4\"/>\n";
    char label[32];
    // The same drift can leave a tiny value, or a negative zero, where zero is meant; it is
    // printed as a plain 0.
    std::snprintf(label, sizeof label, "%g", std::abs(t) < step / 1000 ? 0.0 : t);
    svg += "<text x=\"" + Number(left - 6) + "\" y=\"" + Number(y + 4) +
           "\" text-anchor=\"end\">" + label + "</text>\n";
  }
  svg += "<line x1=\"" + Number(left) + "\" y1=\"" + Number(y_of(0)) + "\" x2=\"" + Number(right) +
         "\" y2=\"" + Number(y_of(0)) + "\" stroke=\"#000000\"/>\n";
  svg += "<line x1=\"" + Number(left) + "\" y1=\"" + Number(y_of(-kCharacterMs)) + "\" x2=\"" +
         Number(right) + "\" y2=\"" + Number(y_of(-kCharacterMs)) +
         "\" stroke=\"#888888\" stroke-dasharray=\"5 4\"/>\n";
  svg += "<text x=\"" + Number(right - 4) + "\" y=\"" + Number(y_of(-kCharacterMs) - 5) +
         "\" text-anchor=\"end\" fill=\"#666666\">one character at 1200 bit/s: -8.33 ms</text>\n";
  svg += "<text transform=\"translate(16 " + Number(top + plot_height / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">error ms</text>\n";

  double x = left + gap / 2;
  for (const PlotPanel& p : panels) {
    const double panel_width = column * static_cast<double>(p.variants.size());
    svg += "<rect x=\"" + Number(x - gap / 4) + "\" y=\"" + Number(top) + "\" width=\"" +
           Number(panel_width + gap / 2) + "\" height=\"" + Number(plot_height) +
           "\" fill=\"none\" stroke=\"#bbbbbb\"/>\n";
    svg += "<text x=\"" + Number(x + panel_width / 2) + "\" y=\"" + Number(top - 8) +
           "\" text-anchor=\"middle\" font-weight=\"bold\">" + Escaped(p.load) + "</text>\n";
    for (const VariantResults& v : p.variants) {
      const double centre = x + column / 2;
      const std::string colour = ColourOf(v);
      const size_t n = v.done.size();
      // The runs side by side across the column, in their order.
      const double spread = std::min(6.0, column * 0.6 / static_cast<double>(std::max<size_t>(n, 1)));
      std::vector<double> errors;
      for (size_t i = 0; i < n; ++i) {
        const double e = v.done[i].ErrorMs();
        errors.push_back(e);
        // Centres the row of points on the column: three runs at a spread of 6 sit at -6, 0 and
        // +6. From ten runs on the spread shrinks (57.6 / 10 = 5.76), so the row stays within 60%
        // of the column. For n = 0 the loop body, and with it n - 1, is not reached.
        const double px = centre + (static_cast<double>(i) - static_cast<double>(n - 1) / 2) * spread;
        char value[32];
        std::snprintf(value, sizeof value, ": %.3f ms", e);
        svg += "<circle cx=\"" + Number(px) + "\" cy=\"" + Number(y_of(e)) + "\" r=\"3.5\" fill=\"" +
               colour + "\" fill-opacity=\"0.75\"><title>" + Escaped(v.name) + value +
               "</title></circle>\n";
      }
      // A variant without a finished run gets no bar, but its label and its count of failures are
      // still drawn.
      if (!errors.empty()) {
        const double m = y_of(Median(errors));
        svg += "<line x1=\"" + Number(centre - column * 0.35) + "\" y1=\"" + Number(m) + "\" x2=\"" +
               Number(centre + column * 0.35) + "\" y2=\"" + Number(m) +
               "\" stroke=\"#000000\" stroke-width=\"2\"/>\n";
      }
      const auto [program, rest] = LabelOf(v);
      svg += "<text x=\"" + Number(centre) + "\" y=\"" + Number(top + plot_height + 18) +
             "\" text-anchor=\"middle\" fill=\"" + colour + "\" font-weight=\"bold\">" +
             Escaped(program) + "</text>\n";
      svg += "<text x=\"" + Number(centre) + "\" y=\"" + Number(top + plot_height + 34) +
             "\" text-anchor=\"middle\" font-size=\"10\">" + Escaped(rest) + "</text>\n";
      if (v.failed > 0) {
        svg += "<text x=\"" + Number(centre) + "\" y=\"" + Number(top + plot_height + 48) +
               "\" text-anchor=\"middle\" font-size=\"10\" fill=\"#b00000\">" +
               std::to_string(v.failed) + " failed</text>\n";
      }
      x += column;
    }
    x += gap;
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace telclock::bench
