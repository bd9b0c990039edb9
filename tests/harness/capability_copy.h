// The pieces of a run with privileges its caller lacks: a copy of a program
// with a file capability, and the built-in device it falls back to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/harness/files.h"
#include "tests/harness/silent_line.h"

namespace telclock::e2e {

// A copy of the program at `program_path`, named `name`, in a folder that
// anyone may enter, with the file capabilities `capabilities` (setcap's
// form), and set-group-id to `set_group_id` where one is given: run by
// another user, it runs with privileges its caller lacks. Where the machine
// cannot make one (no setcap, a file system without capabilities) ok() is
// false and Why() says why.
class CapabilityCopy {
 public:
  CapabilityCopy(const std::string& program_path, const std::string& name,
                 const std::string& capabilities = "cap_sys_time+ep",
                 std::optional<gid_t> set_group_id = std::nullopt);
  bool ok() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  const std::string& Path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  std::string why_;
};

// A built-in device of a copy built with fixed device paths: a link at `link`
// to a line that nobody answers and that the user nobody may open. The link
// is removed with the object.
class BuiltinDevice {
 public:
  explicit BuiltinDevice(std::string link);
  ~BuiltinDevice();
  BuiltinDevice(const BuiltinDevice&) = delete;
  BuiltinDevice& operator=(const BuiltinDevice&) = delete;
  bool ok() const { return ok_; }
  const std::string& Path() const { return link_; }
  const SilentLine& Line() const { return line_; }

 private:
  SilentLine line_;
  std::string link_;
  bool ok_ = false;
};

// A built-in device of a copy built with fixed device paths: a link at `link`
// to `device` (a simulator's), which is given to the user nobody. The link
// is removed with the object.
class BuiltinLink {
 public:
  BuiltinLink(std::string link, const std::string& device);
  ~BuiltinLink();
  BuiltinLink(const BuiltinLink&) = delete;
  BuiltinLink& operator=(const BuiltinLink&) = delete;
  bool ok() const { return ok_; }
  const std::string& Path() const { return link_; }

 private:
  std::string link_;
  bool ok_ = false;
};

// Makes `line` the user nobody's, so that a run as nobody may open it.
bool GiveToNobody(const SilentLine& line);

// Waits at most `limit` for `line` to be opened; true once it has been.
bool WaitForOpen(const SilentLine& line, std::chrono::steady_clock::duration limit);

}  // namespace telclock::e2e
