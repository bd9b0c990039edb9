/*
 * Keeps files in a temporary folder that goes with its object, and stores a virtual clock there as
 * text: a signed count of nanoseconds to add to the system clock. SetNow passes through SetOffset
 * to SetContents, and Now reads back through Offset. Since only the difference is stored, the
 * virtual clock keeps running between calls.
 */
#include "tests/harness/files.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/harness/process.h"

namespace telclock::e2e {

using namespace detail;

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/telclock-e2e-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot make a temporary folder: " << strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // FTW_DEPTH visits contents before their folder, which remove() needs to find empty. FTW_PHYS
  // keeps the walk from following links out of the tree.
  nftw(
      path_.c_str(),
      [](const char* path, const struct stat*, int, FTW*) {
        remove(path);
        return 0;
      },
      16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

VirtualClockFile::VirtualClockFile() : path_(dir_.File("clock")) {}

bool VirtualClockFile::Exists() const {
  struct stat st;
  return stat(path_.c_str(), &st) == 0;
}

std::string VirtualClockFile::Contents() const { return ReadFile(path_); }

void VirtualClockFile::SetContents(std::string_view raw) {
  std::ofstream out(path_, std::ios::binary | std::ios::trunc);
  out << raw;
  // Flushing here brings out a write error while it can still be reported; a failed open shows up
  // too.
  if (!out.flush()) ADD_FAILURE() << "cannot write " << path_;
}

void VirtualClockFile::SetOffset(std::chrono::nanoseconds offset) {
  SetContents(std::to_string(offset.count()) + "\n");
}

void VirtualClockFile::SetNow(std::chrono::system_clock::time_point now) {
  SetOffset(std::chrono::duration_cast<std::chrono::nanoseconds>(
      now - std::chrono::system_clock::now()));
}

std::optional<std::chrono::nanoseconds> VirtualClockFile::Offset() const {
  std::string text = Contents();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // An empty file means no shift: Now() gives the system time.
  if (text.empty()) return std::chrono::nanoseconds(0);
  std::string_view digits = text;
  // from_chars accepts a minus sign but no plus.
  if (digits.front() == '+') digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number: "12x" stops at the x and gives nullopt, as does a value
  // beyond 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::chrono::nanoseconds(value);
}

std::optional<std::chrono::system_clock::time_point> VirtualClockFile::Now() const {
  auto offset = Offset();
  if (!offset) return std::nullopt;
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(*offset);
}

}  // namespace telclock::e2e
