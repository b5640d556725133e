#!/usr/bin/env python3
"""Builds station-protocol frames from values, written apart from the C++ decoder, and checks that the
decoder (the tool given as the first argument) reads the same values back: both encodings, every number
format of the element table used here, negative and missing values, the 5-minute series, and frames
spoilt on purpose."""
import random
import subprocess
import sys


def crc16(data: bytes) -> int:
    reg = 0xFFFF
    for byte in data:
        reg ^= byte
        for _ in range(8):
            lsb = reg & 1
            reg >>= 1
            if lsb:
                reg ^= 0xA001
    return reg


def bcd(digits: str) -> bytes:
    return bytes.fromhex(digits)


def hex_frame(fc, body, station=b"\x00\x12\x34\x56\x78", centre=1, pwd=0x1A2B, end=0x03):
    hdr = b"\x7e\x7e" + bytes([centre]) + station + pwd.to_bytes(2, "big") + bytes([fc]) + len(body).to_bytes(2, "big")
    f = hdr + b"\x02" + body + bytes([end])
    return f + crc16(f).to_bytes(2, "big")


def ascii_frame(fc, body: str, station="0012345678", centre=1, pwd=0x1A2B, end=0x03):
    head = "%02X%s%04X%02X%04X" % (centre, station, pwd, fc, len(body))
    f = b"\x01" + head.encode() + b"\x02" + body.encode() + bytes([end])
    return f + ("%04X" % crc16(f)).encode()


# code, ASCII name, digits, decimals: a spread of the element table's formats
ELEMENTS = [
    (0x02, "AI", 3, 1), (0x03, "C", 3, 1), (0x08, "FL", 5, 0), (0x09, "GH", 5, 2), (0x0E, "H", 6, 2),
    (0x1A, "P1", 5, 1), (0x20, "PJ", 5, 1), (0x26, "PT", 6, 1), (0x27, "Q", 9, 3), (0x32, "SW", 11, 3),
    (0x35, "US", 4, 1), (0x36, "VA", 5, 3), (0x38, "VT", 4, 2), (0x39, "Z", 7, 3), (0x46, "pH", 4, 2),
    (0x50, "CU", 7, 4), (0x52, "SE", 7, 5), (0x60, "SYL1", 11, 3), (0x68, "SBL1", 10, 2),
]
SIGNED = {0x02, 0x03, 0x39}


def number_text(value: int, decimals: int) -> str:
    sign = "-" if value < 0 else ""
    v = abs(value)
    if decimals == 0:
        return sign + str(v)
    s = str(v).rjust(decimals + 1, "0")
    return sign + s[:-decimals] + "." + s[-decimals:]


def hex_value(code, digits, decimals, value, missing):
    n = (digits + 1) // 2
    if missing:
        data = b"\xff" * n
    elif value < 0:
        n += 1
        data = b"\xff" + bcd(str(-value).rjust(2 * (n - 1), "0"))
    else:
        data = bcd(str(value).rjust(2 * n, "0"))
    return bytes([code, (n << 3) | decimals]) + data


def bcd_time(t, seconds=True):
    y, mo, d, h, mi, s = t
    parts = [y % 100, mo, d, h, mi] + ([s] if seconds else [])
    return bytes.fromhex("".join("%02d" % p for p in parts))


def text_time(t, seconds=True):
    y, mo, d, h, mi, s = t
    parts = [y % 100, mo, d, h, mi] + ([s] if seconds else [])
    return "".join("%02d" % p for p in parts)


def time_text(t):
    return "%04d-%02d-%02d %02d:%02d:%02d" % t


def plus_minutes(t, m):
    import datetime
    d = datetime.datetime(*t) + datetime.timedelta(minutes=m)
    return (d.year, d.month, d.day, d.hour, d.minute, d.second)


def case(rng, encoding):
    sent = (2026, rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
    obs = sent[:5] + (0,)
    serial = rng.randint(1, 65535)
    chosen = rng.sample(ELEMENTS, rng.randint(1, 6))
    expected = []
    groups_hex = b""
    groups_txt = ""
    for code, name, digits, decimals in chosen:
        top = 10 ** (digits - 1) - 1 if digits > 1 else 9
        value = rng.randint(0, top)
        if code in SIGNED and rng.random() < 0.3:
            value = -value
        missing = rng.random() < 0.15
        if value == 0 and code in SIGNED:
            value = 1
        groups_hex += hex_value(code, digits, decimals, value, missing)
        groups_txt += "%s %s " % (name, "M" if missing else number_text(value, decimals))
        text = "" if missing else number_text(value, decimals)
        expected.append("%02X=%s@%s%s" % (code, text, time_text(obs), "[missing]" if missing else ""))
    fc = rng.choice([0x32, 0x33, 0x37])
    if encoding == "hex":
        body = serial.to_bytes(2, "big") + bcd_time(sent) + b"\xf1\xf1\x00\x12\x34\x56\x78\x48" + b"\xf0\xf0" + \
            bcd_time(obs, False) + groups_hex
        frame = hex_frame(fc, body)
    else:
        body = "%04X%s" % (serial, text_time(sent)) + "ST 0012345678 H TT %s " % text_time(obs, False) + groups_txt
        frame = ascii_frame(fc, body)
    head = "frame OK 0012345678 %02X %d %s" % (fc, serial, time_text(sent))
    return frame, [head] + expected


def series_case(rng):
    sent = (2026, 3, 15, 9, 0, 5)
    first = (2026, 3, 15, 8, 5, 0)
    rain = [rng.choice([0, 1, 5, 25, 254, 255]) for _ in range(12)]
    level = [rng.choice([0, 1234, 65534, 65535]) for _ in range(12)]
    body = b"\x00\x07" + bcd_time(sent) + b"\xf1\xf1\x00\x12\x34\x56\x78\x48\xf0\xf0" + bcd_time(first, False)
    body += b"\xf4\x60" + bytes(rain) + b"\xf5\xc0" + b"".join(v.to_bytes(2, "big") for v in level)
    expected = ["frame OK 0012345678 34 7 %s" % time_text(sent)]
    for k, r in enumerate(rain):
        t = time_text(plus_minutes(first, 5 * k))
        expected.append("F4=@%s[missing]" % t if r == 255 else "F4=%d.%d@%s" % (r // 10, r % 10, t))
    for k, v in enumerate(level):
        t = time_text(plus_minutes(first, 5 * k))
        expected.append("F5=@%s[missing]" % t if v == 65535 else "F5=%d.%02d@%s" % (v // 100, v % 100, t))
    return hex_frame(0x34, body), expected


def spoilt_cases(rng):
    out = []
    frame, _ = case(rng, "hex")
    bad = bytearray(frame)
    bad[rng.randint(14, len(bad) - 4)] ^= 0x40
    out.append((bytes(bad), ["frame crc_mismatch"]))
    bad = bytearray(frame)
    bad[-3] = 0x04
    bad[-2:] = crc16(bytes(bad[:-2])).to_bytes(2, "big")
    out.append((bytes(bad), ["frame bad_end"]))
    out.append((frame[: rng.randint(1, len(frame) - 1)], ["frame not-taken"]))
    return out


def main():
    tool = sys.argv[1]
    rng = random.Random(651)
    cases = []
    for i in range(300):
        cases.append(case(rng, "hex" if i % 2 == 0 else "ascii"))
    for _ in range(20):
        cases.append(series_case(rng))
    for _ in range(20):
        cases.extend(spoilt_cases(rng))
    stdin = "".join(f.hex().upper() + "\n" for f, _ in cases)
    out = subprocess.run([tool], input=stdin, capture_output=True, text=True, check=True).stdout
    blocks = out.split("--\n")
    failures = 0
    for (frame, want), got in zip(cases, blocks):
        lines = got.strip("\n").split("\n")
        if lines != want:
            failures += 1
            if failures <= 5:
                print("frame %s\n  want %s\n  got  %s" % (frame.hex().upper(), want, lines))
    if len(blocks) - 1 != len(cases):
        print("decoder answered %d frames of %d" % (len(blocks) - 1, len(cases)))
        failures += 1
    print("%d frames, %d mismatches" % (len(cases), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
