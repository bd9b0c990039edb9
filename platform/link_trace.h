// The link's trace (--trace=FILE): every byte sent to and received from the
// modem with the monotonic and the real-time instant at which it passed the
// link, the run's pauses and waits, and the line's changes (DTR, carrier),
// one line each, each written with one write(2) as it happens, so that a run
// that is killed leaves what it had. Never the screen's texts.
//
// A line: "<monotonic s.ns> <epoch s.us> <KIND> <payload>", KIND one of
//   START   the program and its version
//   OPEN    the device the link opened (or "failed: <cause>")
//   DTR     on (the link is up) or off (released)
//   DCD     on or off: the modem's carrier, where the device reports it
//   TX, RX  one byte sent or received: two hex digits and the byte as a C
//           escape ("41 A", "0d \r")
//   DISCARD what the modem had sent before the dialogue was thrown away
//   PAUSE   a pause of the run begins: "<seconds> s"
//   WAIT    a wait begins: "<text waited for> <seconds> s"
//   CLOSE   the link was released
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/trace_notes.h"
#include "app/transport.h"

namespace telclock::platform {

// A Transport that passes everything to the deliverable's link and writes
// the trace. It is the run's transport only when a trace is asked for; the
// file is opened at the link's Open, before the port: a path that names
// anything but a regular file, or cannot be written, ends the run there
// through the error trap with err::kPathFileAccess (75), the port untouched,
// and what is not a regular file is never opened.
class TracingTransport final : public Transport, public TraceNotes {
 public:
  TracingTransport(Transport& link, std::string path, std::string_view program,
                   std::string_view version);
  ~TracingTransport() override;
  TracingTransport(const TracingTransport&) = delete;
  TracingTransport& operator=(const TracingTransport&) = delete;

  void Open(std::string_view port) override;
  void DiscardInput() override;
  void SendChar(char c) override;
  // The link's own, and a look at the carrier at most every kCarrierLookNs.
  int32_t CharsWaiting() override;
  std::string ReadChar() override;
  int InputDescriptor() override { return link_.InputDescriptor(); }
  std::optional<bool> Carrier() override { return link_.Carrier(); }
  void Close() override;

  void Pause(float seconds) override;
  void Wait(std::string_view target, float seconds) override;

  // How often the carrier is looked at while the run polls the link.
  static constexpr int64_t kCarrierLookNs = 20'000'000;

 private:
  bool OpenFile();
  void Line(std::string_view kind, std::string_view payload);
  void LookAtCarrier(int64_t now_ns);
  void Byte(std::string_view kind, char c);

  Transport& link_;
  std::string path_;
  std::string start_;  // the START line's payload
  int fd_ = -1;
  bool failed_ = false;  // a write failed: the trace stops there
  bool open_ = false;    // the link is up
  std::optional<bool> carrier_;
  int64_t carrier_looked_ns_ = 0;
};

// The byte as the trace writes it: two hex digits, a blank and the byte as a
// C escape ("41 A", "0d \r", "ff \xff").
std::string TraceByte(char c);

}  // namespace telclock::platform
