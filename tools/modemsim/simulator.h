// The simulated modem on a pseudo-terminal: publishes the device, waits for
// the program to open it, plays the modem and the time service, and ends when
// the program closes the device, on SIGTERM/SIGINT/SIGHUP, or when a scenario
// makes the modem vanish.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "tools/modemsim/event_log.h"
#include "tools/modemsim/modem.h"
#include "tools/modemsim/options.h"
#include "tools/modemsim/service.h"

namespace modemsim {

// Makes SIGTERM, SIGINT and SIGHUP request the end of the simulator, delivered
// only while it waits, and ignores SIGPIPE. Call once before Run.
void InstallStopSignals();

class Simulator {
 public:
  Simulator(const Options& options, EventLog& log);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Runs the whole session and returns the exit status: 0 for a hang-up, a
  // stop signal or a vanished modem, 1 when the device or the link cannot be
  // made (with a message on standard error).
  int Run();

  // Calls `ready` once, when the link to the device is there (before Run
  // waits for the program's open).
  void OnReady(std::function<void()> ready) { ready_ = std::move(ready); }

 private:
  enum class Phase { kCommand, kDialing, kOnline };
  enum class End { kNone, kHangup, kStopped, kVanished, kFailed };

  bool CreateDevice();
  bool PublishLink();
  void RemoveLink();
  End WaitForOpen();
  End Session();

  void Enqueue(Chunk chunk);
  void EnqueueAll(std::vector<Chunk> chunks);
  int64_t DueOfHead() const;
  End SendDue(int64_t now);
  End ReadInput();
  void TakeByte(char byte, int64_t at);
  void DialFinished(int64_t now);
  void Vanish();

  Options options_;
  EventLog& log_;
  int64_t interval_;
  int64_t offset_ = 0;
  int master_ = -1;
  std::string device_;
  bool link_published_ = false;

  Modem modem_;
  TimeService service_;
  Phase phase_ = Phase::kCommand;
  std::deque<Chunk> queue_;
  size_t head_pos_ = 0;          // bytes of queue_.front() already written
  std::optional<int64_t> last_due_;  // when the last byte was due
  bool wait_writable_ = false;
  std::optional<int64_t> dial_done_at_;
  std::optional<int64_t> vanish_at_;
  std::optional<int64_t> call_end_at_;  // when the service ends the call
  bool marked_ = false;
  std::function<void()> ready_;
};

}  // namespace modemsim
