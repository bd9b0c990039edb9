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
  Pipes(int out_read, int err_read) : out_fd(out_read), err_fd(err_read) {
    reader = std::thread([this] { Loop(); });
  }
  ~Pipes() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    reader.join();
    close(out_fd);
    close(err_fd);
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
      pollfd p[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
      int n = poll(p, 2, static_cast<int>(kPollStep.count()));
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < 2 && n > 0; ++i) {
        if (p[i].fd < 0 || p[i].revents == 0) continue;
        ssize_t got = read(p[i].fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex);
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
  std::string out;
  std::string err;
  bool ended = false;
  bool stop = false;
  std::mutex mutex;
  std::condition_variable changed;
  std::thread reader;
};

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
  close(out[1]);
  close(err[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << error;
    status_ = -1;
  }
  pipes_ = std::make_unique<Pipes>(out[0], err[0]);
}

PipeRun::~PipeRun() { KillAndReap(pid_, status_); }

void PipeRun::Signal(int signal) {
  if (pid_ > 0 && !status_.has_value()) kill(pid_, signal);
}

int PipeRun::Wait(Duration timeout) {
  if (!status_.has_value()) WaitChild(program_, pid_, status_, nullptr, timed_out_, timeout);
  if (pipes_) {
    // Whatever still holds the pipes open gets a moment, not forever.
    std::unique_lock lock(pipes_->mutex);
    pipes_->changed.wait_for(lock, Duration(2000), [&] { return pipes_->ended; });
  }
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
  return condition(pipes_->out);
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
