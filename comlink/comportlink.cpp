#include "comlink/comportlink.h"

#include <algorithm>
#include <cstdlib>

#include "app/errors.h"
#include "app/idle_wait.h"
#include "app/report.h"
#include "app/stop.h"
#include "platform/environment.h"
#include "platform/idle_wait.h"
#include "platform/monotonic.h"

namespace telclock {

namespace {

// One character at 1200 bit/s 8N1 takes 8.33 ms. Close keeps DTR up until this
// long after the device last took output, so that a last character that a
// USB adapter reports as drained while it is still on the wire gets out.
constexpr int64_t kClosePauseNs = 10'000'000;
// Close waits for its output no longer than the queued characters take on
// the line plus this margin: a device whose output never leaves (held back,
// or a pseudo-terminal that nobody reads) must not keep the run from ending.
constexpr int64_t kCharacterNs = 10 * 1'000'000'000LL / 1200;
constexpr int64_t kDrainMarginNs = 1'000'000'000;

using platform::MonotonicNs;
using platform::SleepInKernel;

// A slice of sleep, or less when `end_ns` on the monotonic clock is nearer.
int64_t SliceUntil(int64_t end_ns) { return std::min(IdleWait::kSliceNs, end_ns - MonotonicNs()); }

std::optional<int32_t> ParseCount(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  int32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string PortSpecificationText(std::string_view port) {
  std::string text = "COM";
  text += port;
  text += ":1200,n,8,1,ds0,cs0,cd0";
  return text;
}

std::optional<PortSpecification> ParsePortSpecification(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  PortSpecification fields;
  fields.device = std::string(text.substr(0, colon));

  std::string_view rest = text.substr(colon + 1);
  int field = 0;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    switch (field) {
      case 0: {
        const std::optional<int32_t> speed = ParseCount(item);
        if (!speed) return std::nullopt;
        fields.line.speed = *speed;
        break;
      }
      case 1:
        if (item == "n" || item == "N") {
          fields.line.parity = platform::Parity::kNone;
        } else if (item == "o" || item == "O") {
          fields.line.parity = platform::Parity::kOdd;
        } else if (item == "e" || item == "E") {
          fields.line.parity = platform::Parity::kEven;
        } else {
          return std::nullopt;
        }
        break;
      case 2:
      case 3: {
        const std::optional<int32_t> bits = ParseCount(item);
        if (!bits) return std::nullopt;
        (field == 2 ? fields.line.data_bits : fields.line.stop_bits) = *bits;
        break;
      }
      default: {
        if (item.size() < 3) return std::nullopt;
        const std::string_view name = item.substr(0, 2);
        const std::optional<int32_t> ms = ParseCount(item.substr(2));
        if (!ms) return std::nullopt;
        if (name == "ds") {
          fields.dsr_timeout_ms = *ms;
        } else if (name == "cs") {
          fields.cts_timeout_ms = *ms;
        } else if (name == "cd") {
          fields.cd_timeout_ms = *ms;
        } else {
          return std::nullopt;
        }
        // The link never waits for or watches a modem-control line.
        if (*ms != 0) return std::nullopt;
        break;
      }
    }
    ++field;
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (field < 4) return std::nullopt;
  return fields;
}

std::string ComDevicePath(std::string_view device) {
  const char* variable = nullptr;
  const char* fallback = nullptr;
  if (device == "COM1") {
    variable = "TELCLOCK_COM1";
    fallback = TELCLOCK_COM1_DEVICE;
  } else if (device == "COM2") {
    variable = "TELCLOCK_COM2";
    fallback = TELCLOCK_COM2_DEVICE;
  } else {
    return {};
  }
  const char* chosen = platform::CallersSetting(variable);
  return chosen != nullptr ? chosen : fallback;
}

ComPortLink::~ComPortLink() {
  if (open_) {
    device_.SetDtrRts(false);
    device_.Release();
  }
}

void ComPortLink::Open(std::string_view port) {
  if (open_) Close();
  specification_ = PortSpecificationText(port);
  const std::optional<PortSpecification> fields = ParsePortSpecification(specification_);
  std::string path;
  if (fields) path = device_override_.empty() ? ComDevicePath(fields->device) : device_override_;
  if (path.empty()) {
    ReportCause(specification_ + ": no such port");
    RaiseError(err::kDeviceUnavailable);  // no such port
    return;
  }
  const int16_t code = device_.Open(path, fields->line);
  if (code != 0) {
    RaiseError(code);
    return;
  }
  receive_head_ = receive_count_ = 0;
  transmit_head_ = transmit_count_ = 0;
  overflow_ = line_error_ = false;
  last_output_ns_ = 0;
  // What the receiver held before the link was set up is not for the run.
  device_.FlushInput();
  device_.SetDtrRts(true);
  open_ = true;
}

void ComPortLink::Queue(uint8_t value, bool line_error) {
  if (line_error) {
    line_error_ = true;
    value |= 0x80;
  }
  if (receive_count_ == kQueueSize) {
    overflow_ = true;
    return;
  }
  receive_[(receive_head_ + receive_count_) % kQueueSize] = value;
  ++receive_count_;
}

void ComPortLink::PushOutput() {
  while (transmit_count_ > 0) {
    const size_t run = std::min(transmit_count_, kQueueSize - transmit_head_);
    const size_t taken = device_.Write(&transmit_[transmit_head_], run);
    if (taken == 0) break;
    last_output_ns_ = MonotonicNs();
    transmit_head_ = (transmit_head_ + taken) % kQueueSize;
    transmit_count_ -= taken;
    if (taken < run) break;
  }
  // Output to a device that is gone is silence, not a wait for ever.
  if (device_.vanished()) transmit_head_ = transmit_count_ = 0;
}

void ComPortLink::Pump() {
  if (transmit_count_ != 0) PushOutput();
  device_.Receive([this](uint8_t value, bool line_error) { Queue(value, line_error); });
  if (device_.TakeOverrun()) line_error_ = true;
}

int32_t ComPortLink::CharsWaiting() {
  if (!open_) return 0;
  Pump();
  return static_cast<int32_t>(receive_count_);
}

std::optional<bool> ComPortLink::Carrier() {
  if (!open_ || device_.vanished()) return std::nullopt;
  const std::optional<platform::ModemStatus> status = device_.GetModemStatus();
  if (!status) return std::nullopt;
  return status->dcd;
}

int ComPortLink::InputDescriptor() { return open_ && !device_.vanished() ? device_.fd() : -1; }

bool ComPortLink::TakeChar(uint8_t& out) {
  for (;;) {
    if (!open_) return false;
    Pump();
    if (overflow_ || line_error_) {
      const int16_t code = line_error_ ? err::kDeviceIoError : err::kCommBufferOverflow;
      overflow_ = line_error_ = false;
      RaiseError(code);
      return false;
    }
    if (receive_count_ > 0) {
      out = receive_[receive_head_];
      receive_head_ = (receive_head_ + 1) % kQueueSize;
      --receive_count_;
      return true;
    }
    if (device_.vanished()) return false;
    HonourStopRequest();
    SleepInKernel(IdleWait::kSliceNs, device_.fd());
  }
}

std::string ComPortLink::ReadChar() {
  uint8_t c = 0;
  if (!TakeChar(c)) return {};
  return std::string(1, static_cast<char>(c));
}

void ComPortLink::DiscardInput() {
  const int32_t waiting = CharsWaiting();
  for (int32_t i = 0; i < waiting; ++i) {
    uint8_t dropped = 0;
    if (!TakeChar(dropped)) return;
  }
}

void ComPortLink::SendChar(char c) {
  if (!open_) return;
  if (transmit_count_ != 0) PushOutput();
  while (transmit_count_ == kQueueSize) {
    HonourStopRequest();
    Pump();
    // The device takes no more for now: a slice before it is offered again.
    if (transmit_count_ == kQueueSize && !device_.vanished()) SleepInKernel(IdleWait::kSliceNs);
  }
  if (device_.vanished()) return;
  transmit_[(transmit_head_ + transmit_count_) % kQueueSize] = static_cast<uint8_t>(c);
  ++transmit_count_;
  PushOutput();
}

void ComPortLink::Close() {
  if (!open_) return;
  // A stop request cuts the waits short rather than ending the run from here:
  // Close runs on every way out, the stop's own included, and must always
  // get as far as releasing the port.
  const int64_t queued = static_cast<int64_t>(transmit_count_) + device_.OutputQueued();
  const int64_t give_up = MonotonicNs() + queued * kCharacterNs + kDrainMarginNs;
  while (transmit_count_ > 0 && !device_.vanished() && !StopRequested() &&
         MonotonicNs() < give_up) {
    PushOutput();
    if (transmit_count_ > 0) SleepInKernel(SliceUntil(give_up));
  }
  device_.Drain(give_up);
  const int64_t pause_end = last_output_ns_ + kClosePauseNs;
  while (!device_.vanished() && !StopRequested() && MonotonicNs() < pause_end) {
    SleepInKernel(SliceUntil(pause_end));
  }
  device_.SetDtrRts(false);
  device_.Release();
  open_ = false;
  receive_head_ = receive_count_ = 0;
  transmit_head_ = transmit_count_ = 0;
  overflow_ = line_error_ = false;
}

}  // namespace telclock
