/*
 * Runs a program with its standard output and error on pipes, and collects both on a reader thread
 * so that the program does not block on a full pipe while the test is busy. The constructor spawns
 * the child and starts the reader, which appends to two strings under a mutex and signals a
 * condition variable that the waiting methods sleep on. A test can also hold the output: the
 * reader stops taking it and the pipe is filled, so the program's next write finds no room. Wait
 * reaps the child, lifts the hold and lets the reader reach the end of both pipes before giving
 * the status.
 */
#include "tests/harness/pipe_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness/process.h"

namespace telclock::e2e {

using namespace detail;

class PipeRun::Pipes {
 public:
  Pipes(int out_read, int err_read, int out_write)
      : out_fd(out_read), err_fd(err_read), out_filler(out_write) {
    // Without a wake pipe both ends stay -1, which poll ignores, and the reader notices changes
    // only when a poll step runs out.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    reader = std::thread([this] { Loop(); });
  }
  // The reader must be joined before the descriptors close, or it could poll or read a number that
  // has been reused.
  ~Pipes() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    Wake();
    reader.join();
    close(out_fd);
    close(err_fd);
    if (out_filler >= 0) close(out_filler);
    for (const int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }

  // Ends the reader's poll at once, so that it takes a change of the hold.
  void Wake() const {
    if (wake[1] >= 0 && write(wake[1], "w", 1) < 0) {
      // full: a wake-up is pending already
    }
  }

  void Loop() {
    char buffer[4096];
    bool out_open = true;
    bool err_open = true;
    while (out_open || err_open) {
      {
        std::lock_guard lock(mutex);
        if (stop) break;
      }
      bool held = false;
      {
        std::lock_guard lock(mutex);
        held = out_held;
        // This acknowledges a hold only at the top of a pass, when no read of the output is in
        // progress, so HoldOutput can fill the pipe knowing that nothing will drain it.
        if (held != hold_seen) {
          hold_seen = held;
          changed.notify_all();
        }
      }
      // A negative descriptor makes poll skip the entry, which is how a held or finished stream
      // drops out without moving the others.
      pollfd p[3] = {{out_open && !held ? out_fd : -1, POLLIN, 0},
                     {err_open ? err_fd : -1, POLLIN, 0},
                     {wake[0], POLLIN, 0}};
      int n = poll(p, 3, static_cast<int>(kPollStep.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && p[2].revents != 0) {
        char drained[64];
        while (read(wake[0], drained, sizeof drained) > 0) {
        }
        // The poll results predate the wake-up, so they are dropped and the hold is looked at
        // again before anything is read.
        continue;
      }
      for (int i = 0; i < 2 && n > 0; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        ssize_t got = read(p[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex);
        // End of file and read errors both end the stream; the loop finishes once both streams
        // have ended.
        if (got > 0) {
          (i == 0 ? out : err).append(buffer, static_cast<size_t>(got));
        } else {
          (i == 0 ? out_open : err_open) = false;
        }
        changed.notify_all();
      }
    }
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }

  int out_fd;
  int err_fd;
  int out_filler;  // a write end of the output's pipe, non-blocking, for a hold
  int wake[2] = {-1, -1};
  bool out_held = false;
  bool hold_seen = false;  // the reader has stopped (or resumed) reading the output
  std::string out;
  std::string err;
  bool ended = false;
  bool stop = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::thread reader;
};

// If the pipes cannot be made, pipes_ stays null, which is why the other methods test it. If only
// the spawn fails, status_ is -1 and Wait does not wait for a child.
PipeRun::PipeRun(const std::string& program, const std::vector<std::string>& args,
                 Environment env, int input)
    : program_(program) {
  int out[2];
  int err[2];
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes: " << strerror(errno);
    status_ = -1;
    return;
  }
  std::string error;
  pid_ = Spawn(program, args, BuildEnvironment(env), input >= 0 ? input : null_fd, out[1], err[1],
               -1, &error);
  close(null_fd);
  // The test's own write end of the output, opened anew so that it does not
  // make the program's non-blocking.
  const int filler = open(("/proc/self/fd/" + std::to_string(out[1])).c_str(),
                          O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // The parent's copies of the write ends must go, or the reader would never see end of file after
  // the child exits.
  close(out[1]);
  close(err[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << error;
    status_ = -1;
  }
  pipes_ = std::make_unique<Pipes>(out[0], err[0], filler);
}

// The child is gone before the members are destroyed, so the reader is still draining its output
// until then.
PipeRun::~PipeRun() { KillAndReap(pid_, status_); }

void PipeRun::Signal(int signal) {
  if (pid_ > 0 && !status_.has_value()) kill(pid_, signal);
}

int PipeRun::Wait(Duration timeout) {
  if (!status_.has_value()) WaitChild(program_, pid_, status_, nullptr, timed_out_, timeout);
  ReleaseOutput();  // the test's own write end must not hold the pipe open
  if (pipes_) {
    // Whatever still holds the pipes open gets a moment, not forever.
    std::unique_lock lock(pipes_->mutex);
    pipes_->changed.wait_for(lock, Duration(2000), [&] { return pipes_->ended; });
  }
  // A timeout gives -1 whatever the status holds.
  return timed_out_ ? -1 : *status_;
}

bool PipeRun::WaitForOutput(std::string_view text, Duration timeout) {
  return WaitUntilOutput(
      [text](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

bool PipeRun::WaitUntilOutput(const std::function<bool(const std::string&)>& condition,
                              Duration timeout) {
  if (!pipes_) return false;
  std::unique_lock lock(pipes_->mutex);
  pipes_->changed.wait_for(lock, timeout, [&] { return condition(pipes_->out) || pipes_->ended; });
  // The condition is tested once more because the wait also ends on a timeout or when both streams
  // have closed.
  return condition(pipes_->out);
}

// Works only before the first ReleaseOutput, which closes the filler for good; later calls, Wait
// included, leave nothing to hold with.
void PipeRun::HoldOutput() {
  if (!pipes_ || pipes_->out_filler < 0) return;
  {
    std::unique_lock lock(pipes_->mutex);
    pipes_->out_held = true;
    pipes_->Wake();
    // Waiting releases the mutex, which the reader needs in order to acknowledge the hold.
    pipes_->changed.wait_for(lock, Duration(2000), [&] { return pipes_->hold_seen; });
  }
  // Full to the last byte: whole pages while they fit, then single bytes.
  const std::string filler(4096, '~');
  // A write of 4096 bytes to a non-blocking pipe goes in whole or not at all, so a smaller gap is
  // left for the single bytes.
  while (write(pipes_->out_filler, filler.data(), filler.size()) > 0) {
  }
  while (write(pipes_->out_filler, filler.data(), 1) > 0) {
  }
}

// The '~' bytes still in the pipe are read like the program's own, so after a hold they appear in
// Output().
void PipeRun::ReleaseOutput() {
  if (!pipes_) return;
  std::lock_guard lock(pipes_->mutex);
  pipes_->out_held = false;
  if (pipes_->out_filler >= 0) close(pipes_->out_filler);
  pipes_->out_filler = -1;
  pipes_->Wake();
}

std::string PipeRun::Output() const {
  if (!pipes_) return {};
  std::lock_guard lock(pipes_->mutex);
  return pipes_->out;
}

std::string PipeRun::Errors() const {
  if (!pipes_) return {};
  std::lock_guard lock(pipes_->mutex);
  return pipes_->err;
}

}  // namespace telclock::e2e
