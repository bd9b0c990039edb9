#include "fossildriver/linux_driver.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/console.h"
#include "app/idle_wait.h"
#include "app/stop.h"
#include "platform/environment.h"
#include "platform/idle_wait.h"
#include "platform/serial_device.h"

namespace telclock {

namespace {

using platform::LineSettings;
using platform::Parity;

constexpr uint16_t kInitialised = 0x1954;
// BH: the revision of the standard; BL: the highest function served.
constexpr uint16_t kRevisionAndTopFunction = 0x051B;
constexpr uint8_t kInitialSettings = 0x83;  // 1200 bit/s, 8N1

// Line status (AH of 00h and 03h) and modem status (AL) bits.
constexpr uint8_t kDataReady = 0x01;
constexpr uint8_t kOverrun = 0x02;
constexpr uint8_t kRoomToSend = 0x20;
constexpr uint8_t kOutputEmpty = 0x40;
constexpr uint8_t kAlwaysSet = 0x08;
constexpr uint8_t kCts = 0x10;
constexpr uint8_t kDsr = 0x20;
constexpr uint8_t kRing = 0x40;
constexpr uint8_t kCarrier = 0x80;

// The bits of function 10h's AL.
constexpr uint8_t kCheckCtrlCK = 0x01;
constexpr uint8_t kStopTransmitter = 0x02;

// The bits of function 0Fh's AL.
constexpr uint8_t kXonXoffOutput = 0x01;
constexpr uint8_t kRtsCts = 0x02;
constexpr uint8_t kXonXoffInput = 0x08;

// A fixed ring of bytes; no allocation once made.
class ByteRing {
 public:
  static constexpr size_t kCapacity = LinuxFossilDriver::kBufferSize;

  size_t size() const { return count_; }
  size_t room() const { return kCapacity - count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCapacity; }
  void Clear() { head_ = count_ = 0; }

  void Push(uint8_t b) {
    data_[(head_ + count_) % kCapacity] = b;
    ++count_;
  }
  // Copies in up to `n` bytes; returns how many fitted.
  size_t Put(const uint8_t* from, size_t n) {
    n = std::min(n, room());
    for (size_t done = 0; done < n;) {
      const size_t tail = (head_ + count_) % kCapacity;
      const size_t piece = std::min(n - done, kCapacity - tail);
      std::memcpy(&data_[tail], from + done, piece);
      count_ += piece;
      done += piece;
    }
    return n;
  }
  // Moves out up to `n` of the oldest bytes; returns how many.
  size_t Take(uint8_t* to, size_t n) {
    n = std::min(n, count_);
    for (size_t done = 0; done < n;) {
      const size_t piece = std::min(n - done, kCapacity - head_);
      std::memcpy(to + done, &data_[head_], piece);
      Drop(piece);
      done += piece;
    }
    return n;
  }
  // The oldest bytes that lie in one piece.
  std::pair<const uint8_t*, size_t> Front() const {
    return {&data_[head_], std::min(count_, kCapacity - head_)};
  }
  void Drop(size_t n) {
    head_ = (head_ + n) % kCapacity;
    count_ -= n;
  }

 private:
  std::array<uint8_t, kCapacity> data_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

LineSettings FromSettingsByte(uint8_t byte, LineSettings settings) {
  static constexpr int32_t kRates[] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
  settings.speed = kRates[byte >> 5];
  switch (byte & 0x18) {
    case 0x08: settings.parity = Parity::kOdd; break;
    case 0x18: settings.parity = Parity::kEven; break;
    default: settings.parity = Parity::kNone; break;
  }
  settings.stop_bits = (byte & 0x04) != 0 ? 2 : 1;
  settings.data_bits = 5 + (byte & 0x03);
  return settings;
}

void PutWord(uint8_t* record, size_t offset, size_t value) {
  record[offset] = static_cast<uint8_t>(value & 0xFF);
  record[offset + 1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

}  // namespace

struct LinuxFossilDriver::Port {
  platform::SerialDevice device;
  ByteRing received;
  ByteRing to_send;
  // One read of the device can bring more than the receive buffer has room
  // for; what does not fit waits here, in arrival order, until there is room.
  std::array<uint8_t, platform::SerialDevice::kReadChunk> held{};
  size_t held_from = 0;
  size_t held_to = 0;
  uint8_t settings_byte = kInitialSettings;
  bool checks_ctrl_ck = false;
  bool ctrl_ck_seen = false;
  bool transmitter_stopped = false;
  bool overrun = false;
  bool watchdog = false;

  bool Open(const std::string& path) {
    const LineSettings settings = FromSettingsByte(kInitialSettings, LineSettings{});
    if (device.Open(path, settings) != 0) return false;
    received.Clear();
    to_send.Clear();
    held_from = held_to = 0;
    settings_byte = kInitialSettings;
    checks_ctrl_ck = ctrl_ck_seen = transmitter_stopped = overrun = watchdog = false;
    device.SetDtrRts(true);
    return true;
  }

  // Takes what the device has received, as far as the buffer has room.
  void FillFromDevice() {
    while (held_from < held_to && !received.full()) received.Push(held[held_from++]);
    if (held_from < held_to || received.full()) return;
    held_from = held_to = 0;
    // One Receive reads at most kReadChunk bytes and hands on at most one
    // character more (an FFh whose mark began in the read before); the first
    // goes to the receive buffer, which has room, so `held` takes at most
    // kReadChunk.
    device.Receive([this](uint8_t c, bool /*line_error*/) {
      if (checks_ctrl_ck && (c == 0x03 || c == 0x0B)) ctrl_ck_seen = true;
      if (!received.full()) {
        received.Push(c);
      } else {
        assert(held_to < held.size() && "one read overfilled the held characters");
        held[held_to++] = c;
      }
    });
    if (device.TakeOverrun()) overrun = true;
  }

  // Hands the device what it takes of the transmit buffer without waiting.
  void DrainToDevice() {
    while (!to_send.empty() && !transmitter_stopped && !device.vanished()) {
      const auto [data, size] = to_send.Front();
      const size_t n = device.Write(data, size);
      to_send.Drop(n);
      if (n < size) break;
    }
    // Output for a line that is gone goes nowhere, so that a sender waiting
    // for room is not held up for ever.
    if (device.vanished()) to_send.Clear();
  }

  void DiscardInput() {
    received.Clear();
    held_from = held_to = 0;
    device.FlushInput();
  }

  uint16_t Status() {
    uint8_t line = 0;
    if (!received.empty()) line |= kDataReady;
    if (std::exchange(overrun, false)) line |= kOverrun;
    if (!to_send.full()) line |= kRoomToSend;
    if (to_send.empty() && device.OutputQueued() == 0) line |= kOutputEmpty;
    uint8_t modem = kAlwaysSet;
    const std::optional<platform::ModemStatus> lines = device.GetModemStatus();
    if (lines) {
      if (lines->cts) modem |= kCts;
      if (lines->dsr) modem |= kDsr;
      if (lines->ri) modem |= kRing;
      if (lines->dcd) modem |= kCarrier;
    } else if (!device.vanished()) {
      // A device without modem-control lines (a pseudo-terminal) is wired as
      // a line that is always up.
      modem |= kCts | kDsr | kCarrier;
    }
    return static_cast<uint16_t>(line << 8 | modem);
  }

  void WaitUntilSent() {
    // Ends early when the output can never go (the line is gone, the
    // transmitter was stopped) or a stop of the run is requested.
    for (;;) {
      DrainToDevice();
      if (to_send.empty()) {
        device.Drain();
        return;
      }
      if (device.vanished() || transmitter_stopped || StopRequested()) return;
      // The device takes no more for now: a slice before it is offered again.
      platform::SleepInKernel(IdleWait::kSliceNs);
    }
  }

  // A device that refuses new settings keeps its old ones, and so does the
  // settings byte that the information record reports.
  void ApplyLineSettings(uint8_t byte) {
    if (device.Apply(FromSettingsByte(byte, device.settings())) == 0) settings_byte = byte;
  }

  void ApplyFlowControl(uint8_t flow) {
    LineSettings settings = device.settings();
    settings.rts_cts = (flow & kRtsCts) != 0;
    settings.xon_xoff_output = (flow & kXonXoffOutput) != 0;
    settings.xon_xoff_input = (flow & kXonXoffInput) != 0;
    device.Apply(settings);
  }

  // The information record of function 1Bh.
  size_t WriteInfo(FossilBuffer buffer, size_t asked) {
    uint8_t record[19] = {};
    PutWord(record, 0, sizeof record);
    record[2] = 5;  // revision of the standard
    record[3] = 1;  // revision of this driver
    // Offsets 4 to 7: the driver's name as a far pointer; there is none here.
    PutWord(record, 8, ByteRing::kCapacity);
    PutWord(record, 10, received.room());
    PutWord(record, 12, ByteRing::kCapacity);
    PutWord(record, 14, to_send.room());
    record[16] = 80;
    record[17] = 25;
    record[18] = settings_byte;
    const size_t n = std::min({asked, buffer.size, sizeof record});
    if (n > 0) std::memcpy(buffer.data, record, n);
    return n;
  }
};

LinuxFossilDriver::LinuxFossilDriver(Console& console, std::string device)
    : console_(console), device_(std::move(device)) {}

LinuxFossilDriver::~LinuxFossilDriver() = default;

std::string LinuxFossilDriver::DevicePath(int port) {
  const std::string variable = "TELCLKFD_PORT" + std::to_string(port);
  if (const char* path = platform::CallersSetting(variable.c_str())) return path;
  return TELCLKFD_PORT_PREFIX + std::to_string(port);
}

int LinuxFossilDriver::InitRefusalErrno(int port) const {
  if (port < 0 || port >= kPorts) return 0;
  return init_refusals_[static_cast<size_t>(port)];
}

int LinuxFossilDriver::InputDescriptor(int port) const {
  if (port < 0 || port >= kPorts) return -1;
  const std::unique_ptr<Port>& slot = ports_[static_cast<size_t>(port)];
  if (slot == nullptr || !slot->device.is_open() || slot->device.vanished()) return -1;
  return slot->device.fd();
}

std::optional<bool> LinuxFossilDriver::Carrier(int port) {
  if (port < 0 || port >= kPorts) return std::nullopt;
  const std::unique_ptr<Port>& slot = ports_[static_cast<size_t>(port)];
  if (slot == nullptr || !slot->device.is_open() || slot->device.vanished()) return std::nullopt;
  const std::optional<platform::ModemStatus> lines = slot->device.GetModemStatus();
  if (!lines) return std::nullopt;
  return lines->dcd;
}

void LinuxFossilDriver::ShowCharacter(uint8_t c) {
  const bool line_feed_after_return = c == '\n' && after_carriage_return_;
  after_carriage_return_ = c == '\r';
  if (line_feed_after_return) return;
  if (c == '\n' || c == '\r') {
    console_.Write("\r");
    return;
  }
  const char text = static_cast<char>(c);
  console_.Write(std::string_view(&text, 1));
}

void LinuxFossilDriver::Call(FossilRegs& regs, FossilBuffer buffer) {
  const uint8_t function = static_cast<uint8_t>(regs.ax >> 8);
  const uint8_t al = static_cast<uint8_t>(regs.ax & 0xFF);

  // The functions that take no port.
  switch (function) {
    case 0x13:
      ShowCharacter(al);
      return;
    case 0x17:
      return;  // reboot: refused
    default:
      break;
  }

  const int number = regs.dx;
  if (number >= kPorts) return;  // no such port: nothing answers
  std::unique_ptr<Port>& slot = ports_[static_cast<size_t>(number)];

  if (function == 0x04) {
    if (slot == nullptr) slot = std::make_unique<Port>();
    // A device that vanished (a modem unplugged and plugged in again) is
    // opened afresh; one that is up stays as it is.
    if (slot->device.vanished()) slot->device.Release();
    init_refusals_[static_cast<size_t>(number)] = 0;
    if (!slot->device.is_open() && !slot->Open(device_.empty() ? DevicePath(number) : device_)) {
      // The device noted its refusal for the report; the program asks for
      // its errno (InitRefusalErrno) to choose its status.
      init_refusals_[static_cast<size_t>(number)] = slot->device.last_errno();
      return;
    }
    regs.ax = kInitialised;
    regs.bx = kRevisionAndTopFunction;
    return;
  }

  if (slot == nullptr || !slot->device.is_open()) {
    // A port that was never opened: nothing touched, nothing moved.
    switch (function) {
      case 0x00: case 0x03: case 0x10: case 0x18: case 0x19: case 0x1B:
        regs.ax = 0;
        break;
      default:
        break;
    }
    return;
  }

  Port& port = *slot;
  port.FillFromDevice();
  port.DrainToDevice();
  switch (function) {
    case 0x00:
      port.ApplyLineSettings(al);
      regs.ax = port.Status();
      break;
    case 0x03:
      regs.ax = port.Status();
      break;
    case 0x05:
      port.device.Release();
      break;
    case 0x06:
      port.device.SetDtr(al != 0);
      break;
    case 0x08:
      port.WaitUntilSent();
      break;
    case 0x09:
      port.to_send.Clear();
      port.device.FlushOutput();
      break;
    case 0x0A:
      port.DiscardInput();
      break;
    case 0x0F:
      port.ApplyFlowControl(al);
      break;
    case 0x10:
      regs.ax = std::exchange(port.ctrl_ck_seen, false) ? 1 : 0;
      port.checks_ctrl_ck = (al & kCheckCtrlCK) != 0;
      port.transmitter_stopped = (al & kStopTransmitter) != 0;
      port.DrainToDevice();
      break;
    case 0x14:
      port.watchdog = al != 0;  // accepted; this driver never reboots
      break;
    case 0x18:
      regs.ax = static_cast<uint16_t>(
          port.received.Take(buffer.data, std::min(size_t{regs.cx}, buffer.size)));
      break;
    case 0x19:
      regs.ax = static_cast<uint16_t>(
          port.to_send.Put(buffer.data, std::min(size_t{regs.cx}, buffer.size)));
      port.DrainToDevice();
      break;
    case 0x1A:
      port.device.SetBreak(al != 0);
      break;
    case 0x1B:
      regs.ax = static_cast<uint16_t>(port.WriteInfo(buffer, regs.cx));
      break;
    default:
      break;
  }
}

}  // namespace telclock
