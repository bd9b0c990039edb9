// Line mode: a program with standard output and error on pipes, standard
// input /dev/null (or a descriptor the test hands it), and no controlling
// terminal.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness/environment.h"

namespace telclock::e2e {

class PipeRun {
 public:
  // `input`, when not -1, is the program's standard input in place of
  // /dev/null; the caller keeps it.
  PipeRun(const std::string& program, const std::vector<std::string>& args,
          Environment env = {}, int input = -1);
  ~PipeRun();
  PipeRun(const PipeRun&) = delete;
  PipeRun& operator=(const PipeRun&) = delete;

  void Signal(int signal);
  // As TerminalRun::Wait; also collects the rest of the output.
  int Wait(Duration timeout);
  // Waits until standard output holds the text; false at the timeout or when
  // the program ended without writing it.
  bool WaitForOutput(std::string_view text, Duration timeout);
  // The same for any condition on the standard output so far.
  bool WaitUntilOutput(const std::function<bool(const std::string&)>& condition,
                       Duration timeout);
  // Holds standard output, as a reader that stops reading does: the pipe is
  // filled (with '~') so that the program's next write to it waits, and
  // nothing more is read from it until the hold is released. Once only.
  void HoldOutput();
  void ReleaseOutput();
  std::string Output() const;
  std::string Errors() const;
  pid_t Pid() const { return pid_; }

  class Pipes;  // defined in pipe_run.cpp

 private:
  std::string program_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool timed_out_ = false;
  std::unique_ptr<Pipes> pipes_;
};

}  // namespace telclock::e2e
