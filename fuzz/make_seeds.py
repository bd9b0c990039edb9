#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: a few real inputs each.

The targets that read their input with FuzzedDataProvider take texts from
the front and numbers from the back; Input lays the bytes out the same way,
so that each seed says in words what the target does with it.

    fuzz/make_seeds.py            rewrites fuzz/corpus/<target>/seed-*
"""
import calendar
import pathlib
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
NS = 1_000_000_000
PLAIN_FROM = -2_208_988_800 * NS  # the targets' 1900-01-01
PLAIN_TO = 7_258_118_400 * NS


def utc_ns(*fields):
    return calendar.timegm(tuple(fields) + (0,) * (6 - len(fields))) * NS


class Input:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # numbers in the order the target takes them

    def number(self, value, low, high):
        span = high - low
        size = 0
        while size < 8 and (span >> (8 * size)) > 0:
            size += 1
        self.back.append((value - low).to_bytes(size, "little"))
        return self

    def byte(self, value):
        return self.number(value, 0, 255)

    def flag(self, on):
        return self.byte(1 if on else 0)

    def u16(self, value):
        return self.number(value, 0, 0xFFFF)

    def i16(self, value):
        return self.number(value, -0x8000, 0x7FFF)

    def text(self, data):  # ConsumeRandomLengthString
        self.front += data.replace(b"\\", b"\\\\") + b"\\\n"
        return self

    def fixed(self, data):  # ConsumeBytesAsString / the rest
        self.front += data
        return self

    def bytes(self):
        return bytes(self.front) + b"".join(reversed(self.back))


def write(target, seeds):
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("seed-*"):
        old.unlink()
    for name, data in seeds.items():
        (folder / f"seed-{name}").write_bytes(data)


def command_tail():
    write("command_tail", {
        "switches": b"/C2/N5551234/D-5",
        "lower-case-apart": b"/c1\0/n12025550123\0/d+1",
        "help": b"--help",
        "bad-port": b"  /C3 /D5",
        "question": b"/N?",
    })


def time_line():
    def seed(telclock, start, step, diff, line, named=0):
        # flags: start 1900 to 2200, clock takes it; the form named (0 none,
        # 1 the time code, 2 ACTS, 3 the European code)
        i = Input().byte((1 if telclock else 0) | named << 5)
        i.number(start, PLAIN_FROM, PLAIN_TO).number(step, 0, 2 * NS)
        i.number(len(diff), 0, 4).fixed(diff).fixed(line)
        return i.bytes()

    slow = utc_ns(2026, 12, 22, 14, 9)  # 3 h 17 min slow
    write("time_line", {
        "telclock": seed(True, slow, 0, b"", b"61396 356 172601 UTC\r*\r"),
        "telclkfd-minus-5": seed(False, slow, 10_000_000, b"-5", b"61396 356 172601 UTC\r*\r"),
        "next-day": seed(False, slow, 0, b"+1", b"61396 356 235959 UTC\r*\r"),
        "leap-day-back": seed(True, slow, 0, b"-5", b"61465 059 020000 UTC\r*\r"),
        "garbled": seed(False, slow, 0, b"", b"6\xb11Z6 3\xff6 17-601 UTC\r*\r"),
        "short": seed(True, slow, 0, b"+12", b"61396*\r"),
        "acts": seed(True, slow, 0, b"-5",
                     b"61408 27-01-03 09:16:56 00 0 +.1 045.0 UTC(NIST) *\r"),
        "acts-calibrated-leap": seed(False, slow, 0, b"+1",
                                     b"61586 27-06-30 23:59:59 50 1 -.3 031.4 UTC(NIST) #\r", 2),
        "acts-date-disagrees": seed(True, slow, 0, b"",
                                    b"61408 27-01-04 09:16:56 00 0 +.1 045.0 UTC(NIST) *\r"),
        "european": seed(True, slow, 0, b"+1",
                         b"1995-01-23 20:58:51 MEZ  10402303260219950123195849740+40000500"
                         b"              *\r"),
        "european-repeated-hour": seed(False, slow, 0, b"-12",
                                       b"2026-10-25 02B30:10 MEZ  74329803280220261025013061338"
                                       b"+10000000              #\r", 3),
        "named-acts-design-line": seed(True, slow, 0, b"", b"61396 356 172601 UTC *\r", 2),
    })


def text_to_number():
    write("text_to_number", {
        "day-number": b"61396",
        "blanks": b" 1 7\t2 6\r\n0 1",
        "exponent": b"-12.5E+3",
        "d-exponent": b"1d-2",
        "half": b"32767.5",
        "sign-only": b"+ ",
    })


def clock_texts():
    def seed(date, zone, start, text):
        i = Input().byte((1 if date else 0) | zone << 1)
        return i.number(start, PLAIN_FROM, PLAIN_TO).fixed(text).bytes()

    now = utc_ns(2026, 12, 22, 17, 26, 1)
    write("clock_texts", {
        "time": seed(False, 0, now, b"17:26:01"),
        "time-dots-berlin": seed(False, 1, now, b"12.30"),
        "time-no-second": seed(False, 2, now, b"7:5"),
        "leap-second": seed(False, 0, now, b"23:59:60"),
        "date": seed(True, 0, now, b"12-22-2026"),
        "date-slashes": seed(True, 2, now, b"02/29/96"),
        "date-lord-howe": seed(True, 3, now, b"10-05-2025 trailing"),
        "date-not-a-day": seed(True, 0, now, b"02-29-2100"),
    })


def received_bytes():
    def seed(telclock, line_mode, data, split=3):
        i = Input().byte((1 if telclock else 0) | (2 if line_mode else 0) | 4)
        i.number(25, 25, 60).number(80, 80, 200).byte(split)
        return i.fixed(data).bytes()

    service = (b"\r\nTELEPHONE TIME SERVICE\r\nUTC(MJD DDD HHMMSS)\r\n"
               b"61396 356 172600 UTC\r\n*\r\n61396 356 172601 UTC\r\n*\r\n")
    write("received_bytes", {
        "modem-ok": seed(True, False, b"ATV1Q0E1Z\r\r\nOK\r\n"),
        "connect": seed(False, False, b"ATDT15555550100\r\r\nCONNECT 1200\r\n" + service),
        "line-mode": seed(False, True, b"ATDT15555550100\r\r\nBUSY\r\n"),
        "line-marks": seed(True, False, b"61396 \xff\x00\x35 356\xff\xff 17\xff\x00\x00 2601\r"),
        "controls-and-high": seed(False, False, b"\x00\x1a\x1b[2J\x07\x9b\xff\xff\x80\xfe\r"),
        "flood": seed(True, False, b"X" * 600 + b"\r"),
        "acts": seed(True, False, b"CONNECT 1200\r\n\r\nNational Institute of Standards and "
                     b"Technology\r\nTelephone Time Service\r\n"
                     b" MJD  YR MO DA H  M  S  ST S UT1 msADV        <OTM>\r\n"
                     b"61408 27-01-03 09:16:56 00 0 +.1 045.0 UTC(NIST) *\r\n"
                     b"61408 27-01-03 09:16:57 00 0 +.1 031.0 UTC(NIST) #\r\n"),
        "european": seed(False, True, b"CONNECT 1200\r\n"
                         b"2026-10-25 02A30:10 MESZ 74329810250320261025003061338+10000000"
                         b"              *\r\n"),
    })


def fossil():
    class Run(Input):
        def answer(self, ax, block=None, size=20):
            """One driver call: AX, and for 04h, 18h and 1Bh the bytes it
            writes into its buffer of `size` bytes."""
            self.byte(8 if block is not None else 0).u16(ax)
            if block is not None:
                self.number(len(block), 0, size).fixed(block)
            return self

        def routine(self, number, port):
            self.byte(number)
            self.flag(True).number(port, 0, 7)
            return self

    def info(receive_free, transmit_free, settings=0x83):
        record = bytearray(b" " * 20)
        struct.pack_into("<HHHH", record, 8, 4096, receive_free, 4096, transmit_free)
        record[18] = settings
        return bytes(record)

    start = utc_ns(2026, 12, 22, 17, 26)

    def run():
        r = Run().number(start, 0, 4_102_444_800 * NS).number(10 * NS, 10 * NS, 3600 * NS)
        return r

    # Bring-up as telclkfd does it: init, 1200 8N1, DTR, no flow control,
    # purge, a command, its answer, the status tests, release.
    r = run()
    r.routine(0, 0)
    for _ in "  TELCLOCK FOSSIL Library v2.0 23-Jun-92\r\n":
        r.answer(0)
    r.answer(0x1954, b"\0", size=1).answer(0)
    r.routine(2, 0).flag(True).number(1, 0, 3).number(8, 4, 9).text(b"N").number(1, 0, 3).answer(0)
    r.routine(3, 0).number(1, -1, 2).answer(0)
    r.routine(4, 0).number(0, -1, 3).answer(0)
    r.routine(5, 0).answer(0)
    r.routine(21, 0).flag(True).text(b"ATZ")
    r.answer(0, info(4096, 4096)).answer(5)
    r.routine(19, 0).flag(True).number(0, -2, 600)
    r.answer(0, info(4092, 4096)).answer(4, b"OK\r\n", size=4096)
    r.routine(9, 0).answer(0x6088)
    r.routine(11, 0).answer(0)
    r.routine(1, 0).answer(0)
    bring_up = r.bytes()

    r = run()
    # Breaks of -2 s (nothing to wait) and 1.5 s.
    r.routine(8, 1).flag(True).number(0, 0, 0xFFFFFFFF).answer(0).answer(0)
    r.routine(8, 1).flag(True).number(round(3.5 / 102 * 0xFFFFFFFF), 0, 0xFFFFFFFF)
    r.answer(0).answer(0)
    r.routine(18, 1).answer(0, info(4096, 4096, 0xE3))
    r.routine(15, 1).answer(0, info(100, 4096))
    break_and_counts = r.bytes()

    r = run()
    r.routine(20, 2).flag(False).text(b"x" * 900)
    r.answer(0, info(4096, 10)).answer(0, info(4096, 4096)).answer(400)
    r.answer(0, info(4096, 4096)).answer(0)
    r.routine(13, 0).answer(0)
    send_refused = r.bytes()

    write("fossil", {"bring-up": bring_up, "break-and-counts": break_and_counts,
                     "send-refused": send_refused})


if __name__ == "__main__":
    command_tail()
    time_line()
    text_to_number()
    clock_texts()
    received_bytes()
    fossil()
