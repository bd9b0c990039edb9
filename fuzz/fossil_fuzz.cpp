// The FOSSIL interface library: every routine, in an order, with ports,
// counts and texts from the input, over a driver that answers every call from
// the input as well. The timed break runs on a clock that steps at every
// reading.
//
// Input (read by FuzzedDataProvider, the routines' arguments and the
// driver's answers taken in turn): the clock's start and step, then the
// routines one after another.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/local_clock.h"
#include "fossil/fossil.h"
#include "fossil/fossil_driver.h"
#include "fuzz/fuzz_support.h"
#include "testing/fake_idle_wait.h"
#include "testing/manual_time_source.h"

namespace telclock::fuzz {
namespace {

// Offset of the transmit buffer's free count in the information record.
constexpr size_t kTransmitFree = 14;

// Answers each call with registers, and buffer bytes where the function
// answers in memory, from the input, keeping to the buffer it is handed. It reports room for output at the latest at
// the eighth information request in a row, and when the input runs out, so
// that a routine waiting for room gets it.
class FuzzDriver : public FossilDriver {
 public:
  explicit FuzzDriver(FuzzedDataProvider& in) : in_(in) {}

  void Call(FossilRegs& regs, FossilBuffer buffer) override {
    ++calls_;
    const int function = regs.ax >> 8;
    const FossilRegs asked = regs;
    // The driver reads what it is handed (19h), every byte of it.
    std::string handed(reinterpret_cast<const char*>(buffer.data), buffer.size);

    const uint8_t shape = in_.ConsumeIntegral<uint8_t>();
    regs.ax = in_.ConsumeIntegral<uint16_t>();
    if ((shape & 1) != 0) regs.bx = in_.ConsumeIntegral<uint16_t>();
    if ((shape & 2) != 0) regs.cx = in_.ConsumeIntegral<uint16_t>();
    if ((shape & 4) != 0) {
      regs.dx = in_.ConsumeIntegral<uint16_t>();
      regs.bp = in_.ConsumeIntegral<uint16_t>();
      regs.si = in_.ConsumeIntegral<uint16_t>();
      regs.di = in_.ConsumeIntegral<uint16_t>();
      regs.flags = in_.ConsumeIntegral<uint16_t>();
      regs.ds = in_.ConsumeIntegral<uint16_t>();
      regs.es = in_.ConsumeIntegral<uint16_t>();
    }
    // Only the functions that answer in memory write into it (04h the
    // control-C flag, 18h the characters, 1Bh the information record).
    const bool writes = function == 0x04 || function == 0x18 || function == 0x1B;
    if (writes && (shape & 8) != 0 && buffer.size != 0) {
      const size_t n = in_.ConsumeIntegralInRange<size_t>(0, buffer.size);
      const std::string bytes = in_.ConsumeBytesAsString(n);
      std::copy(bytes.begin(), bytes.end(), buffer.data);
    }

    if (function == 0x1B) {
      if (++info_in_a_row_ >= 8 || in_.remaining_bytes() == 0) {
        if (buffer.size >= kTransmitFree + 2) {
          buffer.data[kTransmitFree] = 0xFF;
          buffer.data[kTransmitFree + 1] = 0x7F;
        }
        info_in_a_row_ = 0;
      }
    } else {
      info_in_a_row_ = 0;
    }
    if (function == 0x19) {
      // What the driver says it took, of what it was offered.
      const auto answer = static_cast<int16_t>(regs.ax);
      const size_t offered = std::min<size_t>(asked.cx, handed.size());
      if (answer > 0) taken_ += handed.substr(0, std::min<size_t>(answer, offered));
    }
    if (function == 0x18) {
      last_block_.assign(reinterpret_cast<const char*>(buffer.data), buffer.size);
      last_block_answer_ = static_cast<int16_t>(regs.ax);
    }
  }

  int calls() const { return calls_; }
  std::string& taken() { return taken_; }
  const std::string& last_block() const { return last_block_; }
  int16_t last_block_answer() const { return last_block_answer_; }

 private:
  FuzzedDataProvider& in_;
  int calls_ = 0;
  int info_in_a_row_ = 0;
  std::string taken_;
  std::string last_block_;
  int16_t last_block_answer_ = 0;
};

int16_t Port(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<int16_t>(0, 7) : in.ConsumeIntegral<int16_t>();
}

// A duration: mostly of the lengths a break has, else any float at all
// (NaN, the infinities and the subnormals included).
float Seconds(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeFloatingPointInRange<float>(-2.0f, 100.0f);
  const auto bits = in.ConsumeIntegral<uint32_t>();
  float seconds = 0;
  std::memcpy(&seconds, &bits, sizeof seconds);
  return seconds;
}

bool Truth(int16_t value) { return value == 0 || value == -1; }

// The error state after a routine on a port of 0 to 7: (0, 0), or one of its
// own failures with the port.
void CheckError(std::initializer_list<int16_t> failures, int16_t port) {
  if (port < 0 || port > 7) return;  // checked for every routine below
  if (FossilErrorCode == kFossilOk) {
    FUZZ_CHECK(FossilErrorPort == 0);
    return;
  }
  FUZZ_CHECK(std::find(failures.begin(), failures.end(), FossilErrorCode) != failures.end());
  FUZZ_CHECK(FossilErrorPort == port);
}

}  // namespace
}  // namespace telclock::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace telclock;
  using namespace telclock::fuzz;
  FuzzedDataProvider in(data, size);

  // The break's wait reads the clock until its deadline or midnight: at
  // least 10 s a reading keeps that under 8640 readings.
  testing::ManualTimeSource source(in.ConsumeIntegralInRange<int64_t>(0, 4'102'444'800'000'000'000));
  source.SetStep(in.ConsumeIntegralInRange<int64_t>(10'000'000'000, 3'600'000'000'000));
  LocalClock clock(source);
  FuzzDriver driver(in);
  FossilResetState();
  FossilInstallDriver(&driver);
  FossilInstallClock(&clock);
  // The library's waits sleep by moving the test's time, never for real.
  testing::ClockMovingWait wait(source);
  FossilInstallWait(&wait);

  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    const int routine = in.ConsumeIntegralInRange<int>(0, 25);
    const int16_t port = Port(in);
    const bool bad_port = port < 0 || port > 7;
    const FossilRegs regs_before = g_fossil_regs;
    const int calls_before = driver.calls();
    bool takes_port = true;

    switch (routine) {
      case 0:
        FossilInit(port);
        CheckError({kFossilFailed}, port);
        break;
      case 1:
        FossilDeinit(port);
        CheckError({}, port);
        break;
      case 2: {
        const auto baud = in.ConsumeBool() ? in.PickValueInArray<int32_t>({300, 1200, 2400, 38400})
                                           : in.ConsumeIntegral<int32_t>();
        const auto data_bits = in.ConsumeIntegralInRange<int16_t>(4, 9);
        const std::string parity = in.ConsumeRandomLengthString(3);
        const auto stop_bits = in.ConsumeIntegralInRange<int16_t>(0, 3);
        FossilSetParams(port, baud, data_bits, parity, stop_bits);
        CheckError({kFossilBadValue, kFossilBadDataBits, kFossilBadParity, kFossilBadStopBits}, port);
        if (FossilErrorCode != kFossilOk) FUZZ_CHECK(driver.calls() == calls_before);
        break;
      }
      case 3:
        FossilSetDTR(port, in.ConsumeIntegralInRange<int16_t>(-1, 2));
        CheckError({kFossilBadValue}, port);
        break;
      case 4:
        FossilFlowControl(port, in.ConsumeIntegralInRange<int16_t>(-1, 3));
        CheckError({kFossilFailed}, port);
        break;
      case 5:
        FossilPurgeInput(port);
        CheckError({}, port);
        break;
      case 6:
        FossilPurgeOutput(port);
        CheckError({}, port);
        break;
      case 7:
        FossilFlushOutput(port);
        CheckError({}, port);
        break;
      case 8:
        FossilBreak(port, Seconds(in));
        CheckError({}, port);
        break;
      case 9: {
        const int16_t r = FossilNoCarrier(port);
        FUZZ_CHECK(bad_port ? r == kFossilBadPort : Truth(r));
        break;
      }
      case 10: {
        const int16_t r = FossilOverrun(port);
        FUZZ_CHECK(bad_port ? r == kFossilBadPort : Truth(r));
        break;
      }
      case 11: {
        const int16_t r = FossilCtrlCKReceived(port);
        FUZZ_CHECK(bad_port ? r == kFossilBadPort : Truth(r));
        break;
      }
      case 12:
        FossilWatchdog(port, in.ConsumeIntegral<int16_t>());
        CheckError({}, port);
        break;
      case 13:
        takes_port = false;
        FossilReboot(port);
        FUZZ_CHECK(driver.calls() == calls_before + 1);
        break;
      case 14:
      case 15:
      case 16:
      case 17: {
        int32_t r = 0;
        if (routine == 14) r = FossilInputFree(port);
        if (routine == 15) r = FossilInputWaiting(port);
        if (routine == 16) r = FossilOutputFree(port);
        if (routine == 17) r = FossilOutputWaiting(port);
        if (bad_port) {
          FUZZ_CHECK(r == kFossilBadPort);
        } else {
          FUZZ_CHECK(r >= -65535 && r <= 65535);
          CheckError({}, port);
        }
        break;
      }
      case 18: {
        const std::string text = FossilLineSettings(port);
        FUZZ_CHECK(text.size() == 8);
        if (bad_port) FUZZ_CHECK(text == "        ");
        if (!bad_port) CheckError({}, port);
        break;
      }
      case 19: {
        const int16_t asked = in.ConsumeBool() ? in.ConsumeIntegralInRange<int16_t>(-2, 600)
                                               : in.ConsumeIntegral<int16_t>();
        int16_t count = asked;
        const std::string block = FossilReadBlock(port, count);
        if (bad_port || asked < 0) {
          FUZZ_CHECK(block.empty() && count == asked);
          break;
        }
        CheckError({}, port);
        FUZZ_CHECK(count >= 0);
        if (asked != 0) FUZZ_CHECK(count <= asked);
        // What the driver put into the buffer, as much of it as it said.
        FUZZ_CHECK(block.size() <= static_cast<size_t>(count));
        if (count > 0) {
          FUZZ_CHECK(driver.last_block().size() == static_cast<size_t>(count));
          FUZZ_CHECK(block.size() == static_cast<size_t>(std::clamp<int16_t>(
                                         driver.last_block_answer(), 0, count)));
          FUZZ_CHECK(driver.last_block().starts_with(block));
        }
        break;
      }
      case 20:
      case 21: {
        std::string text = in.ConsumeRandomLengthString(in.ConsumeBool() ? 64 : 40000);
        driver.taken().clear();
        if (routine == 20) {
          FossilSendText(port, text);
        } else {
          FossilSendLine(port, text);
          text += "\r\n";
        }
        if (bad_port) break;
        CheckError({kFossilFailed}, port);
        // Nothing lost, doubled or changed: all of the text, or a first part
        // when the driver took nothing of the rest.
        if (FossilErrorCode == kFossilOk) {
          FUZZ_CHECK(driver.taken() == text);
        } else {
          FUZZ_CHECK(text.starts_with(driver.taken()) && driver.taken().size() < text.size());
        }
        break;
      }
      case 22: {
        takes_port = false;
        const std::string bytes = in.ConsumeRandomLengthString(64);
        std::string buffer = bytes;
        FossilCall({reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()});
        FUZZ_CHECK(g_fossil_regs.ds == regs_before.ds && g_fossil_regs.es == regs_before.es);
        break;
      }
      case 23: {
        takes_port = false;
        const auto low = in.ConsumeIntegral<int16_t>();
        const auto high = in.ConsumeIntegral<int16_t>();
        const uint16_t packed = FossilPackBytes(low, high);
        FUZZ_CHECK(FossilLowByte(packed) == (low & 0xFF) && FossilHighByte(packed) == (high & 0xFF));
        break;
      }
      default:
        // A fresh library now and then, as between runs.
        takes_port = false;
        FossilResetState();
        FUZZ_CHECK(g_fossil_regs == FossilRegs{});
        break;
    }

    // A port outside 0 to 7: no driver call, the record as it was, and the
    // error state says so.
    if (takes_port && bad_port) {
      FUZZ_CHECK(driver.calls() == calls_before);
      FUZZ_CHECK(g_fossil_regs == regs_before);
      FUZZ_CHECK(FossilErrorCode == kFossilBadPort && FossilErrorPort == port);
    }
  }

  FossilInstallWait(nullptr);
  FossilInstallClock(nullptr);
  FossilInstallDriver(nullptr);
  return 0;
}
