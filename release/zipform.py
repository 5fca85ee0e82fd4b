"""The release zip, byte for byte the same from the same files: release.make
writes it, and the release check makes the whole zip again with it to
compare.

Its form: the four members in MEMBERS' order, each STORED (no compressor
whose version could change a byte), dated TIME (the commit's time, as DOS
time in UTC; 1980-01-01 outside git), made by Unix with mode 0644, no extra
field, no comment, no data descriptor, and nothing after the end record.
"""
import struct
import time
import zlib

MEMBERS = ("Velbrin.exe", "README.txt", "Velbrin.buildinfo", "SHA256SUMS")
# 1980-01-01 00:00:00 UTC, the first time a zip can hold.
EARLIEST = 315532800
# Version 2.0 made by Unix (3), version 2.0 needed to extract.
MADE_BY = (3 << 8) | 20
NEEDED = 20
MODE = 0o100644 << 16


def dos_time(seconds):
    t = time.gmtime(max(seconds, EARLIEST))
    return ((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec // 2),
            ((t.tm_year - 1980) << 9) | (t.tm_mon << 5) | t.tm_mday)


def zip_bytes(files, seconds):
    """The release zip of FILES ({name: bytes}, exactly MEMBERS), dated SECONDS."""
    if sorted(files) != sorted(MEMBERS):
        raise ValueError(f"a release zip holds {', '.join(MEMBERS)}, not {', '.join(sorted(files))}")
    clock, day = dos_time(seconds)
    local, central = bytearray(), bytearray()
    for name in MEMBERS:
        data, encoded = files[name], name.encode("ascii")
        crc = zlib.crc32(data)
        header = struct.pack("<HHHHHIIIHH", NEEDED, 0, 0, clock, day, crc, len(data), len(data), len(encoded), 0)
        central += struct.pack("<IH", 0x02014B50, MADE_BY) + header
        central += struct.pack("<HHHII", 0, 0, 0, MODE, len(local)) + encoded
        local += struct.pack("<I", 0x04034B50) + header + encoded + data
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(MEMBERS), len(MEMBERS), len(central), len(local), 0)
    return bytes(local + central + end)

