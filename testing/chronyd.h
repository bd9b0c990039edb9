// A chronyd of the test's own, for the tests of the hand-off to an NTP
// daemon: its own configuration, reference-clock socket, command socket,
// pid and drift files in a folder of the test, no NTP port unless asked for,
// and the clock never touched (-x). scripts/deps.sh unpacks chrony into the
// build folder; an installed chrony is used where there is one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace telclock::testing {

// Why no chronyd can run here (not found, or it does not start: a missing
// library), for a test's skip; empty when it can.
std::string WhyNoChronyd();

class Chronyd {
 public:
  // A chronyd whose configuration is `directives` (one a line: the refclock,
  // an allow, ...) plus the folder's own files: the command socket
  // (CommandSocket(), in a folder of mode 0700), `cmdport 0`, the pid file
  // and the drift file; and `port 0` unless a directive names a port.
  // Tokens "@DIR@" in the directives become the folder's path.
  explicit Chronyd(std::vector<std::string> directives);
  ~Chronyd();
  Chronyd(const Chronyd&) = delete;
  Chronyd& operator=(const Chronyd&) = delete;

  // The test's folder, and a path in it.
  const std::string& Dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  std::string CommandSocket() const { return dir_ + "/cmd/chronyd.sock"; }

  // Starts chronyd -d and waits until `ready_path` exists (a socket it
  // makes) or it has ended. Empty on success, else what went wrong with
  // chronyd's log.
  std::string Start(const std::string& ready_path);
  // Ends chronyd (SIGTERM) and reaps it.
  void Stop();
  // chronyc's output of `command` ("sources", "sourcestats", ...) in its CSV
  // form (-c) with numbers, not names (-n); empty when chronyc failed.
  std::string Chronyc(const std::string& command) const;
  // Everything chronyd logged so far.
  std::string Log() const;
  // An NTP client's look at a server: chronyd -Q with `server` (a "server"
  // directive), which measures the system clock against it and sets
  // nothing. The offset it found (the server's time minus the system
  // clock's, in seconds), or nothing, with its log in `log`.
  std::optional<double> Query(const std::string& server, std::string& log) const;

 private:
  std::vector<std::string> directives_;
  std::string dir_;
  pid_t pid_ = -1;
};

// The fields of the CSV line of chronyc -c whose name field (the third of
// "sources", the first of "sourcestats") is `name`; empty when none is.
std::vector<std::string> ChronycRow(const std::string& csv, const std::string& name, int name_field);

}  // namespace telclock::testing
