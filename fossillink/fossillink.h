// FossilLink: the Transport of telclkfd, a modem on a port served by the
// FOSSIL driver, reached only through the FOSSIL interface library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/transport.h"

namespace telclock {

class Console;
class FossilDriver;

class FossilLink final : public Transport {
 public:
  // The library's calls go to `driver` (installed for the link's lifetime);
  // the bring-up failure is written on `console`.
  FossilLink(Console& console, FossilDriver& driver);
  ~FossilLink() override;

  // Port number from the text, then FossilInit, FossilSetParams(1200, 8, N, 1)
  // and FossilFlowControl(CTS/RTS), each checked by CheckFossilError.
  void Open(std::string_view port) override;
  void DiscardInput() override;
  void SendChar(char c) override;
  int32_t CharsWaiting() override;
  std::string ReadChar() override;
  // Shutdown: ends the run.
  [[noreturn]] void Close() override;

  // Returns when the library's error state is clear; otherwise writes the
  // bring-up failure and shuts down with err::kDeviceUnavailable (68), or
  // err::kPermissionDenied (70) when the driver says that the device refused
  // permission (FossilDriver::InitRefusalErrno).
  void CheckFossilError();
  // DTR low, the port released, the end of the run with `status` (or 128
  // plus the signal's number when a signal asked the run to stop).
  [[noreturn]] void Shutdown(int status = 0);

  int16_t port() const { return port_; }

 private:
  Console& console_;
  FossilDriver& driver_;
  FossilDriver* previous_driver_;
  int16_t port_ = 0;
};

// The link of telclkfd over the FOSSIL driver for Linux; `device`, when not
// empty, is the port's device in place of the driver's own choice (--device).
std::unique_ptr<Transport> MakeFossilLink(Console& console, std::string device = {});

}  // namespace telclock
