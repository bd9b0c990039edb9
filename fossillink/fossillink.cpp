/*
 * Carries the program's modem traffic over the FOSSIL library, whose calls go to one driver
 * installed for the whole process. Opening brings the port up in three steps, with the library's
 * global error state checked after each. A failed check and an ordinary close both go through the
 * same shutdown, which ends the run instead of returning.
 */
#include "fossillink/fossillink.h"

#include <string>
#include <utility>

#include "app/console.h"
#include "app/errors.h"
#include "app/exit_status.h"
#include "app/report.h"
#include "app/stop.h"
#include "app/timecode.h"
#include "fossil/fossil.h"
#include "fossildriver/linux_driver.h"
#include "platform/serial_device.h"

namespace telclock {

namespace {

constexpr int32_t kBaudRate = 1200;
constexpr int16_t kDataBits = 8;
constexpr std::string_view kParity = "N";
constexpr int16_t kStopBits = 1;
constexpr int16_t kFlowCtsRts = 1;


// FossilLink together with the driver it owns, for telclkfd.
class OwningFossilLink final : public Transport {
 public:
  OwningFossilLink(Console& console, std::string device)
      : driver_(console, std::move(device)), link_(console, driver_) {}
  void Open(std::string_view port) override { link_.Open(port); }
  void DiscardInput() override { link_.DiscardInput(); }
  void SendChar(char c) override { link_.SendChar(c); }
  int32_t CharsWaiting() override { return link_.CharsWaiting(); }
  std::string ReadChar() override { return link_.ReadChar(); }
  // Straight from the driver, past the FOSSIL interface, whose calls would
  // move the port's buffers.
  int InputDescriptor() override { return driver_.InputDescriptor(link_.port()); }
  std::optional<bool> Carrier() override { return driver_.Carrier(link_.port()); }
  void Close() override { link_.Close(); }

 private:
  // Declared before the link so that it is destroyed after it: the link's destructor uninstalls
  // this driver while it still exists.
  LinuxFossilDriver driver_;
  FossilLink link_;
};

}  // namespace

FossilLink::FossilLink(Console& console, FossilDriver& driver)
    : console_(console), driver_(driver), previous_driver_(FossilInstallDriver(&driver)) {}

// Links that overlap must be destroyed in reverse order of creation, or a driver already replaced
// is installed again.
FossilLink::~FossilLink() { FossilInstallDriver(previous_driver_); }

void FossilLink::Open(std::string_view port) {
  // One character: its digit's value, 0 for anything else.
  port_ = TextToInteger(port);
  FossilInit(port_);
  // A failure does not return from here, so no line settings go to a port that was not brought up.
  CheckFossilError();
  FossilSetParams(port_, kBaudRate, kDataBits, kParity, kStopBits);
  CheckFossilError();
  FossilFlowControl(port_, kFlowCtsRts);
  CheckFossilError();
}

void FossilLink::DiscardInput() { FossilPurgeInput(port_); }

void FossilLink::SendChar(char c) { FossilSendText(port_, std::string_view(&c, 1)); }

int32_t FossilLink::CharsWaiting() { return FossilInputWaiting(port_); }

std::string FossilLink::ReadChar() {
  int16_t count = 1;
  // Empty when nothing waits; with "OK" waiting, two calls give "O", then "K".
  return FossilReadBlock(port_, count);
}

void FossilLink::Close() { Shutdown(); }

void FossilLink::CheckFossilError() {
  // Both must be zero: code 0 with port 2 still counts as a failure.
  if (FossilErrorCode == 0 && FossilErrorPort == 0) return;
  console_.SetColor(color::kLightRedBlinking);
  console_.WriteLine();
  console_.Write("Error initializing FOSSIL port");
  console_.WriteNumber(port_);
  console_.WriteLine();
  console_.SetColor(color::kWhite);
  console_.WriteLine();
  ReportOutcome("error initializing FOSSIL port " + std::to_string(port_));
  // A cause reported earlier is kept; this one only fills the gap.
  if (Report().cause.empty()) {
    ReportCause(port_ > 7 ? "the driver serves ports 0 to 7" : "the driver refused the port");
  }
  // The errno of the driver's refusal tells a device that may not be used
  // from one that is absent or held.
  const int refusal = driver_.InitRefusalErrno(port_);
  // EACCES gives the permission status; ENOENT, or 0 for no recorded refusal, gives the other.
  const bool refused = platform::SerialErrorCode(refusal) == err::kPermissionDenied;
  Shutdown(refused ? err::kPermissionDenied : err::kDeviceUnavailable);
}

void FossilLink::Shutdown(int status) {
  FossilSetDTR(port_, 0);
  FossilDeinit(port_);
  // A stop request outranks the status passed in: SIGINT (2) during a failed bring-up gives 130,
  // not 68.
  EndRun(StopRequested() ? exit_status::ForSignal(g_stop_signal) : status);
}

std::unique_ptr<Transport> MakeFossilLink(Console& console, std::string device) {
  return std::make_unique<OwningFossilLink>(console, std::move(device));
}

}  // namespace telclock
