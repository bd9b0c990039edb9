// Inside the harness: starting, waiting for and reaping the programs under
// test, and the small file and descriptor helpers the runs share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness/environment.h"

namespace telclock::e2e::detail {

using Clock = std::chrono::steady_clock;

constexpr Duration kPollStep(10);

// Writes all of `bytes`, waiting while the descriptor is full.
bool WriteAll(int fd, std::string_view bytes);

// The base environment of every run plus the test's variables.
std::vector<std::string> BuildEnvironment(const Environment& extra);

// Starts `program` in a session of its own with the given standard streams
// (and `ctty` as its controlling terminal when it is not -1), without
// CAP_SYS_NICE unless `raised_priority`. Returns the pid, or -1 with `error`
// set.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, int in, int out, int err, int ctty,
            std::string* error, bool raised_priority = false);

// Collects the child's status if it has ended. True once it has.
bool ReapChild(pid_t pid, std::optional<int>& status, int* term_signal, bool block);

// Waits for the child's end; at the timeout kills its whole session and
// fails the test. Returns the status, or -1 after a timeout.
// `context` adds to the failure message (what the screen showed, say).
int WaitChild(const std::string& name, pid_t pid, std::optional<int>& status, int* term_signal,
              bool& timed_out, Duration timeout,
              const std::function<std::string()>& context = {});

// Kills a child still running, with its session, and reaps it.
void KillAndReap(pid_t pid, std::optional<int>& status);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace telclock::e2e::detail
