// Writes to the program's outputs (the terminal, a pipe, standard error) that
// never wait where they must not: a full output is waited for with the stop
// signals let in, and after a stop it gets half a second at most.
#pragma once

#include <cstddef>

namespace telclock::platform {

// Where a writer writes: the descriptor it was given and, for a terminal or
// a pipe, a description of its own of the same file, opened non-blocking, so
// that no write waits where it must not (see WriteOut).
struct OutputFd {
  int fd = -1;
  int nonblocking = -1;  // -1: none (a file, or /proc not there)
  bool socket = false;   // a socket: each send is made non-blocking instead
};

// Opens the non-blocking description of `fd` where there can be one.
OutputFd OpenOutput(int fd);
// Closes what OpenOutput opened (never `fd` itself).
void CloseOutput(OutputFd& out);

// Writes all of `data`, retrying on EINTR and partial writes. A full output
// is waited for as long as it takes, as a blocking write would, with the stop
// signals let in atomically (no signal is lost between a test and the wait);
// once a stop is requested, or when `bounded`, the output gets at most half
// a second in all, counted from the first write that had to wait for it, and
// the rest is dropped. False when the output refused it or the time ran out.
// Async-signal-safe.
bool WriteOut(const OutputFd& out, const char* data, size_t size, bool bounded = false);

// WriteOut to a plain descriptor: after a stop (or when `bounded`) a terminal
// or pipe is written through a non-blocking description opened for the call,
// so the write never waits longer than the grace WriteOut gives.
bool WriteAll(int fd, const char* data, size_t size, bool bounded = false);

}  // namespace telclock::platform
