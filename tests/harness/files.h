// Files of a test: a temporary folder, and the virtual clock's file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace telclock::e2e {

// A fresh folder, removed with all it holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

// The file of the virtual clock (TELCLOCK_CLOCK_FILE): one line, a signed
// decimal offset in nanoseconds from the system clock. Made in a folder of
// its own; the file does not exist until something writes it.
class VirtualClockFile {
 public:
  VirtualClockFile();
  const std::string& Path() const { return path_; }
  bool Exists() const;
  std::string Contents() const;  // empty when missing
  void SetContents(std::string_view raw);
  void SetOffset(std::chrono::nanoseconds offset);
  // Sets the offset so that the virtual clock reads `now` at this moment.
  void SetNow(std::chrono::system_clock::time_point now);
  // The offset in the file: 0 when missing or empty, nothing when the file
  // holds anything else.
  std::optional<std::chrono::nanoseconds> Offset() const;
  // The virtual clock's time now (the system clock plus the offset).
  std::optional<std::chrono::system_clock::time_point> Now() const;

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace telclock::e2e
