#include "app/report.h"

#include <cstring>

namespace telclock {

namespace {
RunReport g_report;
}  // namespace

RunReport& Report() { return g_report; }

void ResetReport() { g_report = RunReport{}; }

void ReportDevice(std::string_view path) { g_report.device = path; }

void ReportCause(std::string_view cause) {
  g_report.cause = cause;
  g_report.cause_errno = 0;
}

void ReportDeviceRefusal(std::string_view path, int errno_value) {
  ReportCause(DeviceReason(path, errno_value));
  g_report.cause_errno = errno_value;
}

std::string DeviceReason(std::string_view path, int errno_value) {
  std::string reason(path);
  reason += ": ";
  reason += std::strerror(errno_value);
  return reason;
}

}  // namespace telclock
