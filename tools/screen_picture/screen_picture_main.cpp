// screen_picture: runs a program on a pseudo-terminal of its own, rebuilds
// what it draws with libvterm, and writes the screen it leaves as an SVG
// picture: the cells' glyphs, colours (the PC's palette for the 16 text
// colours) and blinking, the box lines drawn as lines.
//   screen_picture [--rows N] [--columns N] [--title TEXT] OUTPUT.svg PROGRAM [ARG...]
// The program's standard error stays the caller's, so that what it writes
// there (a closing report line) is not on the picture. The exit status is
// the program's (128 + n when signal n ended it), or 2 for a usage error and
// 1 when the picture could not be made.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/screen_picture/picture.h"

namespace {

using telclock::picture::Grid;
using telclock::picture::PcPalette;
using telclock::picture::Rgb;

int Usage() {
  std::fprintf(stderr,
               "usage: screen_picture [--rows N] [--columns N] [--title TEXT] OUTPUT.svg "
               "PROGRAM [ARG...]\n");
  return 2;
}

// The PC colour of an ANSI colour index 0-7 (the order of SGR 30-37).
constexpr int kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

Rgb CellColour(VTermScreen* screen, VTermColor colour, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&colour) : VTERM_COLOR_IS_DEFAULT_BG(&colour)) {
    return PcPalette(foreground ? 7 : 0);
  }
  if (VTERM_COLOR_IS_INDEXED(&colour) && colour.indexed.idx < 16) {
    return PcPalette(kAnsiToPc[colour.indexed.idx & 7] + (colour.indexed.idx & 8));
  }
  vterm_screen_convert_color_to_rgb(screen, &colour);
  return Rgb{colour.rgb.red, colour.rgb.green, colour.rgb.blue};
}

Grid Capture(VTermScreen* screen, int rows, int columns) {
  Grid grid(rows, columns);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      VTermScreenCell cell;
      if (!vterm_screen_get_cell(screen, VTermPos{r, c}, &cell)) continue;
      auto& out = grid.At(r, c);
      uint32_t glyph = cell.chars[0];
      out.glyph = glyph == 0 || glyph == static_cast<uint32_t>(-1) ? U' ' : char32_t{glyph};
      out.fg = CellColour(screen, cell.fg, true);
      out.bg = CellColour(screen, cell.bg, false);
      if (cell.attrs.reverse) std::swap(out.fg, out.bg);
      out.blink = cell.attrs.blink != 0;
    }
  }
  return grid;
}

// What the terminal answers (a report of the cursor's place, say) goes back
// to the program as its input.
void Answer(const char* bytes, size_t length, void* user) {
  int fd = *static_cast<int*>(user);
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 25;
  int columns = 80;
  telclock::picture::PictureStyle style;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    if (option == "--rows") {
      rows = std::atoi(argv[++i]);
    } else if (option == "--columns") {
      columns = std::atoi(argv[++i]);
    } else if (option == "--title") {
      style.title = argv[++i];
    } else {
      return Usage();
    }
  }
  if (argc - i < 2 || rows < 1 || rows > 200 || columns < 1 || columns > 400) return Usage();
  const std::string output = argv[i];
  char** command = argv + i + 1;

  int caller_stderr = dup(STDERR_FILENO);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child < 0) {
    std::perror("screen_picture: forkpty");
    return 1;
  }
  if (child == 0) {
    dup2(caller_stderr, STDERR_FILENO);
    close(caller_stderr);
    execvp(command[0], command);
    std::fprintf(stderr, "screen_picture: %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
  }
  close(caller_stderr);

  VTerm* vt = vterm_new(rows, columns);
  vterm_set_utf8(vt, 1);
  vterm_output_set_callback(vt, &Answer, &master);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 0);
  vterm_screen_reset(screen, 1);
  // Until the program's side of the terminal is closed (EIO, once the
  // program and everything it started have ended).
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = read(master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    vterm_input_write(vt, buffer.data(), static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  close(master);

  const std::string svg = telclock::picture::RenderSvg(Capture(screen, rows, columns), style);
  vterm_free(vt);
  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << svg;
    if (!file.flush()) {
      std::fprintf(stderr, "screen_picture: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::perror(("screen_picture: " + output).c_str());
    return 1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
