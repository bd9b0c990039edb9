#include "app/report.h"

#include <cstring>

namespace telclock {

namespace {
RunReport g_report;
}  // namespace

RunReport& Report() { return g_report; }

void ResetReport() { g_report = RunReport{}; }

void ReportDevice(std::string_view path) { g_report.device = path; }

void ReportCause(std::string_view cause) { g_report.cause = cause; }

std::string DeviceReason(std::string_view path, int errno_value) {
  std::string reason(path);
  reason += ": ";
  reason += std::strerror(errno_value);
  return reason;
}

}  // namespace telclock
