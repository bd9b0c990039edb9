// The clock before the call and the clock file's odd cases, end to end: a
// run that could not set its clock at the end (no right to the system clock,
// a clock file it cannot use or whose folder cannot take the rewrite) ends
// through the error trap on row 23 before the port is opened, and a clock
// file path that names something other than a regular file is left as it is;
// a symbolic link to a file, or to none yet, has its target set exactly.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/programs.h"

namespace telclock::e2e {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRunLimit = 60s;
constexpr int kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kUnshare = "/usr/bin/unshare";

std::string TrapLine(int code) {
  return "Error " + std::to_string(code) + " has occurred! Program operation terminated.";
}

bool Opened(const ModemSimRun& sim) {
  for (const auto& line : sim.Log()) {
    if (line.kind == "OPEN") return true;
  }
  return false;
}

// Whether this process can run a program as the user nobody (root, with
// setpriv), checked by doing it.
bool CanRunAsNobody() {
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0) return false;
  PipeRun id(kSetpriv, {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/id", "-u"});
  return id.Wait(10s) == 0 && id.Output() == "65534\n";
}

// The trap's line on row 23 (the bring-up's window is rows 1 to 24, so its
// line end scrolled the title away), blinking light red, and nothing from
// the dialogue.
void ExpectTrapBeforeTheCall(const Screen& screen, int code, const std::string& context) {
  EXPECT_EQ(screen.Row(23), TrapLine(code)) << context << "\n" << screen.Dump();
  for (int c = 1; c <= static_cast<int>(TrapLine(code).size()); ++c) {
    const ScreenCell& cell = screen.At(23, c);
    if (cell.text != " " && (cell.fg != 12 || !cell.blink)) {
      ADD_FAILURE() << context << ": column " << c << " colour " << cell.fg;
      break;
    }
  }
  EXPECT_EQ(screen.Row(1), Separator()) << context << "\n" << screen.Dump();
  EXPECT_FALSE(screen.Contains("Now dialing time service...")) << context << "\n" << screen.Dump();
}

// ---------------------------------------------------------------------------
// Without the right to set the clock, or the room to.

// How a run lacks what setting its clock takes.
enum class Lack {
  kAsNobody,           // an ordinary user
  kInAUserNamespace,   // root of a user namespace (a rootless container): no right over the real clock
  kAFullFileSystem,    // the clock file on a file system that has no room left
  kOneDescriptorFree,  // one descriptor free beside those the run holds from its start
};

struct PrivilegeCase {
  const char* name;
  const char* program;
  Lack lack;
  bool clock_file;  // a virtual clock in a folder nobody may not write, or the system clock
  mode_t folder_mode;  // the clock file's folder (root's; the file is root's too)
  int status;
  const char* cause;  // what the report line says after "<program>: error <status>: "
};

void PrintTo(const PrivilegeCase& c, std::ostream* os) { *os << c.name; }

const PrivilegeCase kPrivilegeCases[] = {
    {"SystemClockTelclock", "telclock", Lack::kAsNobody, false, 0755, 70,
     "cannot set the system clock: needs root or CAP_SYS_TIME"},
    {"SystemClockTelclkfd", "telclkfd", Lack::kAsNobody, false, 0755, 70,
     "cannot set the system clock: needs root or CAP_SYS_TIME"},
    {"UnwritableFolderTelclock", "telclock", Lack::kAsNobody, true, 0755, 75,
     "/clock: cannot be rewritten: Permission denied"},
    {"UnwritableFolderTelclkfd", "telclkfd", Lack::kAsNobody, true, 0755, 75,
     "/clock: cannot be rewritten: Permission denied"},
    // Like /tmp: anyone may write the folder, but not replace root's file.
    {"StickyFolderTelclock", "telclock", Lack::kAsNobody, true, 01777, 75,
     "/clock: cannot be rewritten: Operation not permitted"},
    {"StickyFolderTelclkfd", "telclkfd", Lack::kAsNobody, true, 01777, 75,
     "/clock: cannot be rewritten: Operation not permitted"},
    // CAP_SYS_TIME in the effective set, over the namespace only.
    {"UserNamespaceTelclock", "telclock", Lack::kInAUserNamespace, false, 0755, 70,
     "cannot set the system clock: needs root or CAP_SYS_TIME"},
    {"UserNamespaceTelclkfd", "telclkfd", Lack::kInAUserNamespace, false, 0755, 70,
     "cannot set the system clock: needs root or CAP_SYS_TIME"},
    {"FullFileSystemTelclock", "telclock", Lack::kAFullFileSystem, true, 0755, 75,
     "/clock: cannot be rewritten: No space left on device"},
    {"FullFileSystemTelclkfd", "telclkfd", Lack::kAFullFileSystem, true, 0755, 75,
     "/clock: cannot be rewritten: No space left on device"},
    // telclkfd holds its device while it rewrites the file.
    {"OneDescriptorTelclkfd", "telclkfd", Lack::kOneDescriptorFree, true, 0755, 75,
     "/clock: cannot be rewritten: Too many open files"},
};

// The command that runs `program` lacking what the case names; its clock
// file, where the case has one, is `clock_path`.
std::vector<std::string> LackingCommand(const PrivilegeCase& c, const std::string& program,
                                        const std::string& clock_path) {
  const std::string folder = std::filesystem::path(clock_path).parent_path();
  switch (c.lack) {
    case Lack::kAsNobody:
      return {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", program};
    case Lack::kInAUserNamespace:
      return {kUnshare, "--user", "--map-root-user", "--mount", "--net", program};
    case Lack::kAFullFileSystem:
      // A small file system of its own over the folder, in a mount namespace
      // of the run's own, filled after the clock file is written.
      return {kUnshare, "--mount", "--propagation=private", "/bin/sh", "-c",
              "mount -t tmpfs -o size=16k tmpfs \"$1\" && echo -1234567890123 >\"$1/clock\" && "
              "{ cat /dev/zero >\"$1/fill\" 2>/dev/null; shift; exec \"$@\"; }",
              "sh", folder, program};
    case Lack::kOneDescriptorFree:
      // The standard three and the screen's own non-blocking twin of its
      // output, and one more.
      return {"/bin/sh", "-c", "ulimit -n 5 && exec \"$@\"", "sh", program};
  }
  return {};
}

// Why the machine cannot run the case; empty when it can.
std::string CannotLack(Lack lack) {
  switch (lack) {
    case Lack::kAsNobody:
      return CanRunAsNobody() ? "" : "cannot run a program as nobody here";
    case Lack::kInAUserNamespace: {
      PipeRun trial(kUnshare, {"--user", "--map-root-user", "/bin/true"});
      return trial.Wait(10s) == 0 ? "" : "no user namespaces here";
    }
    case Lack::kAFullFileSystem: {
      TempDir folder;
      PipeRun trial(kUnshare, {"--mount", "--propagation=private", "/bin/mount", "-t", "tmpfs",
                               "tmpfs", folder.Path()});
      return trial.Wait(10s) == 0 ? "" : "cannot mount a tmpfs in a mount namespace here";
    }
    case Lack::kOneDescriptorFree:
#ifdef __SANITIZE_ADDRESS__
      // The sanitizers' own runtime needs descriptors that the limit leaves
      // it without, and fails the run before its own check does.
      return "the sanitizers need descriptors of their own";
#else
      return "";
#endif
  }
  return "";
}

class WithoutPrivilegeTest : public ::testing::TestWithParam<PrivilegeCase> {};

// A run that lacks the right to set its clock, or the room for the clock
// file's rewrite, ends at once, before the port is opened: no call is placed
// that cannot end in a set clock. The modem never answers (silent), so even
// a run that went on could set no clock.
TEST_P(WithoutPrivilegeTest, EndsBeforeThePortIsOpened) {
  const PrivilegeCase& c = GetParam();
  if (const std::string why = CannotLack(c.lack); !why.empty()) GTEST_SKIP() << why;
  ModemSimRun sim("silent");
  ASSERT_TRUE(sim.Ready());
  // The simulator's device and its link must be open to nobody, or the
  // refusal could be the device's own.
  const std::string device = std::filesystem::read_symlink(sim.Path()).string();
  ASSERT_EQ(chmod(device.c_str(), 0666), 0) << std::strerror(errno);
  ASSERT_EQ(chmod(std::filesystem::path(sim.Path()).parent_path().c_str(), 0755), 0);

  TempDir folder;
  ASSERT_EQ(chmod(folder.Path().c_str(), c.folder_mode), 0);
  const std::string clock_path = folder.File("clock");
  // The full file system's clock file is written on it, out of the test's
  // sight.
  const bool seen = c.lack != Lack::kAFullFileSystem;
  if (seen) {
    std::ofstream(clock_path) << "-1234567890123\n";
    ASSERT_EQ(chmod(clock_path.c_str(), 0644), 0);
  }

  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  if (c.clock_file) options.env.emplace_back("TELCLOCK_CLOCK_FILE", clock_path);
  const std::vector<std::string> command = LackingCommand(c, ProgramPath(c.program), clock_path);
  const auto started = std::chrono::steady_clock::now();
  TerminalRun run(command.front(), {command.begin() + 1, command.end()}, options);
  const int status = run.Wait(kRunLimit);
  const auto took = std::chrono::steady_clock::now() - started;
  const Screen screen = run.CurrentScreen();
  EXPECT_EQ(status, c.status) << screen.Dump() << run.Errors();
  ExpectTrapBeforeTheCall(screen, c.status, c.name);
  const std::string errors = WithoutStamp(run.Errors());
  EXPECT_TRUE(errors.starts_with(std::string(c.program) + ": error " + std::to_string(c.status)))
      << errors;
  EXPECT_NE(errors.find(c.cause), std::string::npos) << errors;
  EXPECT_FALSE(Opened(sim)) << "the port was opened";
  EXPECT_LT(took, kEndsAtOnce) << "the run did not end at once";
  EXPECT_TRUE(TerminalRestored(run));
  if (seen) {
    std::ifstream in(clock_path);
    std::ostringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "-1234567890123\n");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                          std::filesystem::directory_iterator()),
            seen ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Users, WithoutPrivilegeTest, ::testing::ValuesIn(kPrivilegeCases),
                         [](const ::testing::TestParamInfo<PrivilegeCase>& param) {
                           return std::string(param.param.name);
                         });

// ---------------------------------------------------------------------------
// Odd clock files.

enum class Odd { kDeviceNode, kFolder, kFifo, kHugeOffset, kDanglingLink, kLinkToFile };

struct OddCase {
  const char* name;
  const char* program;
  Odd odd;
  bool sets;  // the run sets the clock (through the link), else error 75
};

void PrintTo(const OddCase& c, std::ostream* os) { *os << c.name; }

const OddCase kOddCases[] = {
    // A private copy of /dev/null: read as empty, it once became a text file.
    {"DeviceNode", "telclock", Odd::kDeviceNode, false},
    {"Folder", "telclock", Odd::kFolder, false},
    // A FIFO never blocks the run: nothing opens it.
    {"Fifo", "telclock", Odd::kFifo, false},
    {"FifoTelclkfd", "telclkfd", Odd::kFifo, false},
    // A valid offset that would take the clock past what a time can hold.
    {"HugeOffset", "telclock", Odd::kHugeOffset, false},
    {"DanglingLink", "telclock", Odd::kDanglingLink, true},
    {"LinkToFile", "telclkfd", Odd::kLinkToFile, true},
};

// The offset in a file: one integer and a line end, or nothing.
std::optional<int64_t> OffsetIn(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  const std::string text = out.str();
  if (text.size() < 2 || text.back() != '\n' ||
      text.find_first_not_of("-0123456789") != text.size() - 1) {
    return std::nullopt;
  }
  return std::stoll(text);
}

class OddClockFileTest : public ::testing::TestWithParam<OddCase> {};

TEST_P(OddClockFileTest, IsLeftAloneOrSetThroughTheLink) {
  const OddCase& c = GetParam();
  TempDir folder;
  const std::string path = folder.File("clock");
  const std::string target = folder.File("target");
  switch (c.odd) {
    case Odd::kDeviceNode:
      if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "mknod: " << std::strerror(errno);
      }
      break;
    case Odd::kFolder:
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      break;
    case Odd::kFifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
      break;
    case Odd::kHugeOffset:
      std::ofstream(path) << "7500000000000000000\n";
      break;
    case Odd::kDanglingLink:
      ASSERT_EQ(symlink("target", path.c_str()), 0);
      break;
    case Odd::kLinkToFile:
      std::ofstream(target) << "-1234567890123\n";
      ASSERT_EQ(symlink("target", path.c_str()), 0);
      break;
  }
  struct stat before {};
  ASSERT_EQ(lstat(path.c_str(), &before), 0);

  ModemSimRun sim("normal", {"--dial-delay", "0.2"});
  ASSERT_TRUE(sim.Ready());
  TerminalOptions options;
  options.env = PortsTo(sim.Path());
  options.env.emplace_back("TELCLOCK_CLOCK_FILE", path);
  const auto started = std::chrono::steady_clock::now();
  TerminalRun run(ProgramPath(c.program), {"/N123", "/D+2"}, options);
  const int status = run.Wait(kRunLimit);
  const auto took = std::chrono::steady_clock::now() - started;
  const Screen screen = run.CurrentScreen();
  EXPECT_TRUE(TerminalRestored(run));

  struct stat after {};
  ASSERT_EQ(lstat(path.c_str(), &after), 0);
  if (!c.sets) {
    EXPECT_EQ(status, 75) << screen.Dump();
    ExpectTrapBeforeTheCall(screen, 75, c.name);
    EXPECT_LT(took, kEndsAtOnce) << "the run did not end at once";
    sim.Stop();
    EXPECT_FALSE(Opened(sim)) << "the port was opened";
    // Left exactly as it was, and nothing made beside it.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                            std::filesystem::directory_iterator()),
              1);
    return;
  }
  EXPECT_EQ(status, 0) << screen.Dump();
  EXPECT_TRUE(screen.Contains("Downloaded time and date successfully.")) << screen.Dump();
  // The link stays a link, and the file it names holds the offset that
  // makes the virtual clock read the service's UTC: near 0 on the real
  // clock, a few milliseconds behind.
  EXPECT_TRUE(S_ISLNK(after.st_mode));
  const std::optional<int64_t> offset = OffsetIn(target);
  ASSERT_TRUE(offset.has_value()) << "the target holds no offset";
  EXPECT_LE(*offset, 2'000'000) << "the clock runs ahead of the service";
  EXPECT_GE(*offset, -1'000'000'000) << "the clock is behind the service";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()),
                          std::filesystem::directory_iterator()),
            2);
}

INSTANTIATE_TEST_SUITE_P(Files, OddClockFileTest, ::testing::ValuesIn(kOddCases),
                         [](const ::testing::TestParamInfo<OddCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace telclock::e2e
