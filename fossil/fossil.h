// The FOSSIL interface library: one routine for each use of a FOSSIL driver
// function, all on one register record and one error state.
//
// Every routine that takes a port (0 to 7, handed to the driver unchanged in
// DX) tests it before anything else: a port outside 0 to 7 sets the error
// state to (kFossilBadPort, port), makes no driver call and returns the
// routine's failure value (-2 for numbers, the texts named below). Further
// argument tests follow in the order given; a failed one sets its code with
// the port and leaves the register record as it was. A routine that
// completes sets the error state to (0, 0). The library never ends the run
// and shows nothing itself; truth values are -1 (true) and 0 (false).
//
// Not reentrant: the record and the error state are single instances.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fossil/fossil_driver.h"

namespace telclock {

class Clock;
class IdleWait;

// Codes of FossilErrorCode. -1 means, by routine: FossilInit, the driver did
// not answer 1954h; FossilFlowControl, a mode outside 0 to 2; FossilSendText
// and FossilSendLine, the driver took no character while some remained.
// -3 is a bad baud rate (FossilSetParams) or a bad DTR state (FossilSetDTR).
constexpr int16_t kFossilOk = 0;
constexpr int16_t kFossilFailed = -1;
constexpr int16_t kFossilBadPort = -2;
constexpr int16_t kFossilBadValue = -3;
constexpr int16_t kFossilBadDataBits = -4;
constexpr int16_t kFossilBadParity = -5;
constexpr int16_t kFossilBadStopBits = -6;

// The one register record: zero at start, input and output of every driver
// call. A routine loads only the registers its function reads; every other
// field keeps what the previous call left there.
extern FossilRegs g_fossil_regs;

// The error state: the outcome of the last routine that sets it, and the port
// argument that routine was given (unchanged). Both 0 after a success.
extern int16_t FossilErrorCode;
extern int16_t FossilErrorPort;

// The byte whose address FossilInit hands to the driver (function 04h), which
// may count control-C at the keyboard in it. The library never reads it.
extern uint8_t FossilCtrlCFlag;

// Installs the driver that FossilCall hands the record to; returns the
// previous one. With none installed nothing answers a call: the record comes
// back as it went, as from an interrupt that no FOSSIL driver serves.
FossilDriver* FossilInstallDriver(FossilDriver* driver);

// Installs the clock whose time of day times FossilBreak (an application's
// own, so that the library keeps its local time); returns the previous one,
// nullptr for the library's own. Where none is installed (or nullptr is) the
// library uses its own: the monotonic clock in hundredths, folded into a
// day, which no setting of the system clock moves. Its midnight falls where
// the folding puts it, and a break across it ends there, as across any
// midnight.
Clock* FossilInstallClock(Clock* clock);

// Installs the wait that the library's own waits (FossilBreak, and
// FossilSendText while the driver lacks room) sleep in between their looks;
// returns the previous one, nullptr for the library's own. Where none is
// installed they sleep the thread for the same slices.
IdleWait* FossilInstallWait(IdleWait* wait);

// Puts the record, the error state and the control-C flag back to their
// start values. For tests, which need a fresh library for each case.
void FossilResetState();

// One driver call on g_fossil_regs: the driver sees the record and `buffer`
// (what ES:DI designates); AX, BX, CX, DX, BP, SI, DI and the flags come back
// into the record, DS and ES do not. No failure of its own, no error state.
void FossilCall(FossilBuffer buffer = {});

// high * 256 + low, each reduced to its low 8 bits: FossilPackBytes(0xFF,
// 0x80) is 80FFh. Every routine forms AX this way (AL, then the function).
uint16_t FossilPackBytes(int16_t low, int16_t high);
// The low / high 8 bits of a 16-bit pattern, 0 to 255: FossilLowByte(-2) is
// 254, FossilHighByte(-1) is 255.
int16_t FossilLowByte(uint16_t value);
int16_t FossilHighByte(uint16_t value);

// The library's identification line, without line end.
std::string FossilSignOn();

// Shows the identification line and CR LF through the driver's screen
// function (13h, one call per character), opens the port with 04h (BX =
// 4F50h, ES:CX = FossilCtrlCFlag) and, when the driver answers AX = 1954h,
// sets (0, 0) and switches control-C/K checking on (10h, AL = 01h); any other
// answer sets (kFossilFailed, port) and calls nothing more.
void FossilInit(int16_t port);
// Ends the port's use (05h). DTR is not touched.
void FossilDeinit(int16_t port);

// Line parameters (00h). Tests in order: baud rate 300, 600, 1200, 2400, 4800,
// 9600, 19200 or 38400 (else kFossilBadValue); data bits 5 to 8
// (kFossilBadDataBits); parity "N", "O" or "E" in either case, compared whole
// (kFossilBadParity); stop bits 1 or 2 (kFossilBadStopBits).
void FossilSetParams(int16_t port, int32_t baud, int16_t data_bits, std::string_view parity,
                     int16_t stop_bits);
// DTR low (state 0) or high (1) (06h); another state is kFossilBadValue.
void FossilSetDTR(int16_t port, int16_t state);
// Flow control (0Fh): mode 0 none, 1 CTS/RTS, 2 XON/XOFF both ways; another
// mode is kFossilFailed.
void FossilFlowControl(int16_t port, int16_t mode);
// Discards received characters not yet read (0Ah).
void FossilPurgeInput(int16_t port);
// Discards characters not yet sent (09h).
void FossilPurgeOutput(int16_t port);
// Returns when the driver has sent all pending output (08h); no time limit.
void FossilFlushOutput(int16_t port);
// A break of `seconds` on the line (1Ah on, a wait on the time of day, 1Ah
// off); 0 seconds calls nothing. The break is off whenever this returns: a
// deadline that the clock cannot reach before midnight ends at midnight, and
// a stop request switches the break off before the run ends.
void FossilBreak(int16_t port, float seconds);
// From the line status (03h): true when carrier detect is off.
int16_t FossilNoCarrier(int16_t port);
// From the line status (03h): true when the driver reports a receive overrun.
int16_t FossilOverrun(int16_t port);
// True when control-C or control-K arrived since the last check (10h); each
// call also switches checking and the transmitter on.
int16_t FossilCtrlCKReceived(int16_t port);
// The driver's watchdog (14h): on when `on` is not 0.
void FossilWatchdog(int16_t port, int16_t on);
// Flushes every open stdio stream, then asks the driver to reboot (17h): kind
// 0 cold, any other warm. No port, no error state; returns if the driver does.
void FossilReboot(int16_t kind);

// Counts from the driver's information record (one 1Bh request each).
int32_t FossilInputFree(int16_t port);
int32_t FossilInputWaiting(int16_t port);   // receive size minus free bytes
int32_t FossilOutputFree(int16_t port);
int32_t FossilOutputWaiting(int16_t port);  // transmit size minus free bytes
// The line settings as 8 characters, e.g. "012008N1" (rate, data bits, parity,
// stop bits); "        " for a bad port.
std::string FossilLineSettings(int16_t port);

// The characters that have arrived, up to `count`, without waiting (18h). A
// count of 0, or above the receive buffer size (at most 32767), becomes that
// size, and `count` holds it afterwards. A negative count gives the empty text
// and leaves the error state as it was.
std::string FossilReadBlock(int16_t port, int16_t& count);
// Hands the whole text to the driver (19h): it waits (without a time limit,
// but honouring a stop request) for min(rest, 400) free bytes, offers the
// rest, and repeats for what the driver did not take. When the driver takes
// nothing of a non-empty rest, the rest is dropped and the error state is
// (kFossilFailed, port).
void FossilSendText(int16_t port, std::string_view text);
// FossilSendText of the text followed by CR LF.
void FossilSendLine(int16_t port, std::string_view text);

}  // namespace telclock
