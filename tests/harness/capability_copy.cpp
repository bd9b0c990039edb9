/*
 * Sets up what a test needs to run a program with privileges its caller lacks: an executable copy
 * carrying file capabilities, and device links whose targets belong to user 65534. Constructors
 * report failure through ok() instead of failing the test, so a caller checks that before using a
 * path. The two link classes replace whatever stood at the link path and unlink it again on
 * destruction, leaving the folders they made. WaitForOpen then polls the line until a program has
 * opened it.
 */
#include "tests/harness/capability_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

namespace telclock::e2e {

namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

// The steps run as one chain that stops at the first failure, and why_ stays empty only if setcap
// succeeded last. An owner of -1 leaves the owner unchanged, and mode 02755 follows the chown
// because a change of owner or group can clear the set-group-id bit.
CapabilityCopy::CapabilityCopy(const std::string& program_path, const std::string& name,
                               const std::string& capabilities, std::optional<gid_t> set_group_id)
    : path_(dir_.File(name)) {
  const char* setcap = access("/usr/sbin/setcap", X_OK) == 0 ? "/usr/sbin/setcap" : "/sbin/setcap";
  std::error_code error;
  if (access(setcap, X_OK) != 0) {
    why_ = "setcap is not installed";
  } else if (chmod(dir_.Path().c_str(), 0755) != 0 ||
             !std::filesystem::copy_file(program_path, path_, error) ||
             chmod(path_.c_str(), 0755) != 0 ||
             // The group before the capabilities: a change of group takes them away.
             (set_group_id && (chown(path_.c_str(), static_cast<uid_t>(-1), *set_group_id) != 0 ||
                               chmod(path_.c_str(), 02755) != 0))) {
    why_ = "no copy of " + program_path + " could be made";
  } else if (std::system((std::string(setcap) + " " + capabilities + " " + path_ + " 2>/dev/null").c_str()) !=
             0) {
    why_ = "file capabilities cannot be set here";
  }
}

BuiltinDevice::BuiltinDevice(std::string link) : link_(std::move(link)) {
  const std::filesystem::path folder = std::filesystem::path(link_).parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  chmod(folder.c_str(), 0755);
  // A link left by an earlier run would make symlink fail with EEXIST.
  unlink(link_.c_str());
  ok_ = GiveToNobody(line_) && symlink(line_.Path().c_str(), link_.c_str()) == 0;
}

BuiltinDevice::~BuiltinDevice() { unlink(link_.c_str()); }

BuiltinLink::BuiltinLink(std::string link, const std::string& device) : link_(std::move(link)) {
  const std::filesystem::path folder = std::filesystem::path(link_).parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  chmod(folder.c_str(), 0755);
  unlink(link_.c_str());
  // The device may itself be a link, as a simulator's path is, so the new link points at the
  // resolved device. A missing device sets the error and leaves ok_ false.
  const std::string real = std::filesystem::canonical(device, error).string();
  ok_ = !error && chown(real.c_str(), kNobody, kNobody) == 0 &&
        symlink(real.c_str(), link_.c_str()) == 0;
}

BuiltinLink::~BuiltinLink() { unlink(link_.c_str()); }

bool GiveToNobody(const SilentLine& line) {
  return chown(line.Path().c_str(), kNobody, kNobody) == 0;
}

bool WaitForOpen(const SilentLine& line, std::chrono::steady_clock::duration limit) {
  // The line is checked before the deadline, so even a limit of zero looks once.
  for (const auto until = std::chrono::steady_clock::now() + limit;;) {
    if (line.Opens() > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace telclock::e2e
