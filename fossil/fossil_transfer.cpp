// Data transfer and buffer queries: the driver's information record, block
// reads, text sends and the line-settings text.
#include <algorithm>
#include <array>
#include <cstddef>

#include "app/idle_wait.h"
#include "app/stop.h"
#include "fossil/fossil.h"
#include "fossil/fossil_internal.h"

namespace telclock {

using fossil_internal::BadPort;
using fossil_internal::Fail;
using fossil_internal::IdleSleep;
using fossil_internal::Load;
using fossil_internal::LoadBufferAddress;
using fossil_internal::Succeed;

namespace {

// Offsets of the fields read from the driver's information record.
constexpr size_t kReceiveSize = 8;
constexpr size_t kReceiveFree = 10;
constexpr size_t kTransmitSize = 12;
constexpr size_t kTransmitFree = 14;
constexpr size_t kLineSettings = 18;

// The longest text handed to or taken from the driver in one call.
constexpr size_t kMaxText = 32767;
// FossilSendText offers the rest once this much room (or room for all) is free.
constexpr size_t kSendRoom = 400;

// The buffer of the information request. Blanked before each request, so a
// field that the driver leaves unwritten reads as 20h bytes.
std::array<uint8_t, 20> DriverInfo;

void RequestDriverInfo(int16_t port) {
  DriverInfo.fill(' ');
  Load(0x1B, 0x00, port);
  g_fossil_regs.cx = DriverInfo.size();
  LoadBufferAddress();
  FossilCall({DriverInfo.data(), DriverInfo.size()});
}

int32_t InfoWord(size_t offset) { return DriverInfo[offset + 1] * 256 + DriverInfo[offset]; }

int32_t InfoCount(int16_t port, size_t offset) {
  if (BadPort(port)) return kFossilBadPort;
  RequestDriverInfo(port);
  Succeed();
  return InfoWord(offset);
}

int32_t InfoDifference(int16_t port, size_t size_offset, size_t free_offset) {
  if (BadPort(port)) return kFossilBadPort;
  RequestDriverInfo(port);
  Succeed();
  return InfoWord(size_offset) - InfoWord(free_offset);
}

}  // namespace

int32_t FossilInputFree(int16_t port) { return InfoCount(port, kReceiveFree); }

int32_t FossilInputWaiting(int16_t port) { return InfoDifference(port, kReceiveSize, kReceiveFree); }

int32_t FossilOutputFree(int16_t port) { return InfoCount(port, kTransmitFree); }

int32_t FossilOutputWaiting(int16_t port) {
  return InfoDifference(port, kTransmitSize, kTransmitFree);
}

std::string FossilLineSettings(int16_t port) {
  if (BadPort(port)) return "        ";
  RequestDriverInfo(port);
  const uint8_t settings = DriverInfo[kLineSettings];
  static constexpr const char* kRates[] = {"19200", "38400", "00300", "00600",
                                           "01200", "02400", "04800", "09600"};
  std::string text = kRates[settings >> 5];
  text += static_cast<char>('5' + (settings & 0x03));
  switch (settings & 0x18) {
    case 0x08: text += 'O'; break;
    case 0x18: text += 'E'; break;
    default: text += 'N'; break;
  }
  text += (settings & 0x04) != 0 ? '2' : '1';
  Succeed();
  return text;
}

std::string FossilReadBlock(int16_t port, int16_t& count) {
  if (BadPort(port)) return {};
  if (count < 0) return {};
  RequestDriverInfo(port);
  const int16_t limit = static_cast<int16_t>(std::min<int32_t>(InfoWord(kReceiveSize), kMaxText));
  if (count == 0 || count > limit) count = limit;
  std::string block(static_cast<size_t>(count), ' ');
  Load(0x18, 0x00, port);
  g_fossil_regs.cx = static_cast<uint16_t>(count);
  LoadBufferAddress();
  FossilCall({reinterpret_cast<uint8_t*>(block.data()), block.size()});
  // A driver that claims more than it was asked for gives no more than that.
  const int16_t moved = static_cast<int16_t>(g_fossil_regs.ax);
  block.resize(static_cast<size_t>(std::clamp<int16_t>(moved, 0, count)));
  Succeed();
  return block;
}

void FossilSendText(int16_t port, std::string_view text) {
  if (BadPort(port)) return;
  // The routine's own copy: the driver gets a buffer it may not write into
  // the caller's text through.
  std::string rest(text);
  size_t sent = 0;
  while (sent < rest.size()) {
    const size_t left = rest.size() - sent;
    const int32_t room = static_cast<int32_t>(std::min(left, kSendRoom));
    while (FossilOutputFree(port) < room) {
      HonourStopRequest();
      IdleSleep(IdleWait::kSliceNs);
    }
    // A text longer than a call can carry goes out in pieces of kMaxText.
    const size_t offered = std::min(left, kMaxText);
    Load(0x19, 0x00, port);
    g_fossil_regs.cx = static_cast<uint16_t>(offered);
    LoadBufferAddress();
    FossilCall({reinterpret_cast<uint8_t*>(rest.data() + sent), offered});
    const int16_t taken = static_cast<int16_t>(g_fossil_regs.ax);
    if (taken <= 0) return Fail(kFossilFailed, port);
    sent += std::min(static_cast<size_t>(taken), offered);
  }
  Succeed();
}

void FossilSendLine(int16_t port, std::string_view text) {
  std::string line(text);
  line += "\r\n";
  FossilSendText(port, line);
}

}  // namespace telclock
