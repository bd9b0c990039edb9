// Bytes received from the serial line: through the line-mark decoder as the
// device's reads split them, then, as the link queues them and the dialogue
// echoes them, one Console::Write per character into the echo window of rows
// 11 to 25, drawn by a terminal renderer into a file that is read back.
//
// Input (read by FuzzedDataProvider): the bytes as read from the device; from
// the end, which program, the renderer and the terminal's size, and how the
// reads split the bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/console.h"
#include "app/deliverable.h"
#include "fuzz/fuzz_support.h"
#include "platform/line_marks.h"
#include "platform/terminal.h"

// The target's own checks scan every byte the renderer wrote; the fuzzer's
// coverage of them would only slow it down.
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

namespace telclock::fuzz {
namespace {

using Received = std::vector<std::pair<uint8_t, bool>>;

Received DecodeInReads(const std::string& bytes, uint32_t seed, bool* inside_mark) {
  platform::LineMarkDecoder decoder;
  Received out;
  auto sink = [&out](uint8_t value, bool line_error) { out.emplace_back(value, line_error); };
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  uint32_t state = seed | 1;
  while (at < bytes.size()) {
    // xorshift: read lengths of 1 to 8 bytes, or the rest at once for seed 0.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const size_t n = seed == 0 ? bytes.size() : 1 + state % 8;
    const size_t take = std::min(n, bytes.size() - at);
    decoder.Decode(p + at, take, sink);
    at += take;
  }
  *inside_mark = decoder.InsideMark();
  return out;
}

// The marks as the kernel puts them into the input with PARMRK.
std::string Encode(const Received& received) {
  std::string bytes;
  for (const auto& [value, line_error] : received) {
    if (line_error) {
      bytes += '\xFF';
      bytes += '\0';
      bytes += static_cast<char>(value);
    } else if (value == 0xFF) {
      bytes += "\xFF\xFF";
    } else {
      bytes += static_cast<char>(value);
    }
  }
  return bytes;
}

// Parses the numbers of a CSI sequence's parameters; an empty one is 0.
FUZZ_NO_COVERAGE std::vector<int> Numbers(std::string_view params) {
  std::vector<int> numbers{0};
  for (const char c : params) {
    if (c == ';') {
      numbers.push_back(0);
    } else if (c >= '0' && c <= '9') {
      numbers.back() = std::min(numbers.back() * 10 + (c - '0'), 100000);
    }
  }
  return numbers;
}

// The output holds only the renderer's own sequences (CSI with the finals it
// uses, and IND), CR, LF, and the UTF-8 of printable characters: no control
// of C0 or C1 and no DEL from the received data. The cursor is placed inside
// the terminal's rows and the screen's 80 columns, the scrolling region
// inside the screen's 25 rows.
FUZZ_NO_COVERAGE void CheckOutput(std::string_view out, int rows) {
  size_t i = 0;
  while (i < out.size()) {
    const auto b = static_cast<uint8_t>(out[i]);
    if (b == '\r' || b == '\n') {
      ++i;
    } else if (b == 0x1B) {
      FUZZ_CHECK(i + 1 < out.size());
      if (out[i + 1] == 'D') {
        i += 2;
        continue;
      }
      FUZZ_CHECK(out[i + 1] == '[');
      size_t j = i + 2;
      while (j < out.size() && out[j] >= 0x30 && out[j] <= 0x3F) ++j;
      const std::string_view params = out.substr(i + 2, j - i - 2);
      while (j < out.size() && out[j] >= 0x20 && out[j] <= 0x2F) ++j;
      FUZZ_CHECK(j < out.size());
      const char final = out[j];
      FUZZ_CHECK(std::string_view("HrmKqhl").find(final) != std::string_view::npos);
      const std::vector<int> n = Numbers(params);
      if (final == 'H') {
        FUZZ_CHECK(n[0] >= 1 && n[0] <= rows);
        if (n.size() > 1) FUZZ_CHECK(n[1] >= 1 && n[1] <= kScreenColumns);
      }
      if (final == 'r' && !params.empty()) {
        FUZZ_CHECK(n.size() == 2 && n[0] >= 1 && n[0] <= n[1] && n[1] <= kScreenRows);
      }
      i = j + 1;
    } else {
      FUZZ_CHECK(b >= 0x20 && b != 0x7F);
      if (b < 0x80) {
        ++i;
        continue;
      }
      int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
      FUZZ_CHECK(length != 0 && i + length <= out.size());
      uint32_t code = b & (0x7F >> length);
      for (int k = 1; k < length; ++k) {
        const auto cont = static_cast<uint8_t>(out[i + k]);
        FUZZ_CHECK((cont & 0xC0) == 0x80);
        code = code << 6 | (cont & 0x3F);
      }
      FUZZ_CHECK(code >= 0xA0);
      i += length;
    }
  }
}

FUZZ_NO_COVERAGE std::string ReadBack(int fd) {
  std::string out;
  std::array<char, 65536> buffer;
  FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    FUZZ_CHECK(n >= 0);
    if (n == 0) break;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace
}  // namespace telclock::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace telclock;
  using namespace telclock::fuzz;
  static const int output = memfd_create("fuzz-terminal", 0);
  FUZZ_CHECK(output >= 0);
  FUZZ_CHECK(ftruncate(output, 0) == 0 && lseek(output, 0, SEEK_SET) == 0);

  FuzzedDataProvider in(data, size);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  const Deliverable& deliverable = (flags & 1) != 0 ? kTelclock : kTelclkfd;
  const bool line_mode = (flags & 2) != 0;
  const int rows = in.ConsumeIntegralInRange<int>(kScreenRows, 60);
  const int columns = in.ConsumeIntegralInRange<int>(kScreenColumns, 200);
  const uint32_t seed = in.ConsumeIntegral<uint8_t>();
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  // However the reads split the bytes, the same characters come out, and
  // the marks the kernel makes of them come back as they went.
  bool inside_whole = false;
  bool inside_split = false;
  const Received received = DecodeInReads(bytes, 0, &inside_whole);
  FUZZ_CHECK(DecodeInReads(bytes, seed, &inside_split) == received);
  FUZZ_CHECK(inside_split == inside_whole);
  bool inside_encoded = true;
  FUZZ_CHECK(DecodeInReads(Encode(received), seed ^ 0x5A, &inside_encoded) == received);
  FUZZ_CHECK(!inside_encoded);

  std::unique_ptr<platform::TerminalRenderer> renderer;
  if (line_mode) {
    renderer = std::make_unique<platform::LineRenderer>(output, (flags & 4) != 0);
  } else {
    renderer = std::make_unique<platform::ScreenRenderer>(output, rows, columns);
  }
  Console console(renderer.get());
  // The dialogue's start, then its echo.
  console.MoveTo(8, 1);
  console.SetColor(color::kLightCyan);
  console.WriteLine("Now dialing time service...");
  console.SetScrollWindow(11, 25);
  console.MoveTo(deliverable.echo_row, 1);
  console.SetCursor(true);
  console.SetColor(color::kWhite);
  std::array<std::string, 10> above;
  for (int r = 1; r <= 10; ++r) above[r - 1] = console.RowText(r);

  for (const auto& [value, line_error] : received) {
    // A character that arrived damaged is queued with bit 7 set.
    const char c = static_cast<char>(line_error ? value | 0x80 : value);
    if (static_cast<uint8_t>(c) >= 32 || c == '\r') console.Write(std::string_view(&c, 1));
  }
  renderer->Restore();

  // The echo stays in its window; the rows above it do not move.
  FUZZ_CHECK(console.Row() >= 11 && console.Row() <= 25);
  FUZZ_CHECK(console.Column() >= 1 && console.Column() <= kScreenColumns);
  for (int r = 1; r <= 10; ++r) FUZZ_CHECK(console.RowText(r) == above[r - 1]);
  for (int r = 1; r <= kScreenRows; ++r) {
    for (const char c : console.RowText(r)) FUZZ_CHECK(static_cast<uint8_t>(c) >= 32);
  }
  CheckOutput(ReadBack(output), line_mode ? kScreenRows : rows);
  return 0;
}
