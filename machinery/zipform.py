"""The release zip, byte for byte the same from the same files: machinery.release
writes it, and the release check makes the whole zip again with it to
compare.

Its form: the four members in MEMBERS' order, each STORED (no compressor
whose version could change a byte), dated TIME (the commit's time, as DOS
time in UTC; 1980-01-01 outside git), made by Unix with mode 0644, no extra
field, no comment, no data descriptor, and nothing after the end record.

read_files() reads a zip that anyone hands the check, in bounded steps.
"""
import io
import stat
import struct
import time
import zipfile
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


# What a release can hold, checked before anything is unpacked: its files
# are 5 to 30 KiB.
MAX_ZIP = 4 << 20
MAX_MEMBER = 1 << 20
# A zip's end record gives its count of entries before any name is read.
MAX_ENTRIES = 16
END_RECORD = struct.Struct("<IHHHHIIH")


class Refused(Exception):
    """What the zip holds is not what a release holds: one clause saying what."""


def listed(names, limit=120):
    """NAMES for a message: each escaped, the whole cut to LIMIT characters."""
    text = " ".join(n if n.isprintable() else repr(n) for n in names)
    return text if len(text) <= limit else text[:limit - 3] + "..."


def entry_count(data):
    """The count of entries that the zip DATA's end record gives, or None when
    it has none (its signature within the last 64 KiB and 22 bytes, as
    zipfile looks for it)."""
    at = data.rfind(b"PK\x05\x06", max(0, len(data) - END_RECORD.size - 0xFFFF))
    if at < 0 or at + END_RECORD.size > len(data):
        return None
    return END_RECORD.unpack_from(data, at)[4]


def read_files(data):
    """{name: bytes} of the release zip DATA (already bounded to MAX_ZIP),
    read with zipfile in bounded steps: the count of entries, then their
    names, then each member's declared size, then at most MAX_MEMBER bytes of
    each, checked against its CRC. Refused for anything else; zipfile's own
    refusal of a file that is no zip is Refused with WHAT unsaid, for the
    caller to name the file."""
    count = entry_count(data)
    if count is None:
        raise zipfile.BadZipFile
    if count > MAX_ENTRIES:
        raise Refused(f"the zip holds {count} entries; a release holds 4 files: {', '.join(sorted(MEMBERS))}")
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    except (zipfile.BadZipFile, OSError, ValueError, EOFError, NotImplementedError):
        raise zipfile.BadZipFile from None
    with archive:
        infos = archive.infolist()
        names = [info.filename for info in infos]
        for name in sorted(set(names)):
            if names.count(name) > 1:
                raise Refused(f"the zip holds {listed([name])} {names.count(name)} times; a release holds each "
                              "of its files once")
        if sorted(names) != sorted(MEMBERS):
            raise Refused(f"the zip holds {listed(sorted(names))}; a release holds README.txt, SHA256SUMS, "
                          "Velbrin.buildinfo and Velbrin.exe")
        files = {}
        for info in infos:
            mode = info.external_attr >> 16
            if info.is_dir() or (info.create_system == 3 and mode and not stat.S_ISREG(mode)):
                raise Refused(f"the zip's {info.filename} is not a plain file")
            if info.file_size > MAX_MEMBER:
                raise Refused(f"the zip's {info.filename} declares {info.file_size} bytes, more than a release's "
                              f"file holds ({MAX_MEMBER}); it was not unpacked")
            try:
                with archive.open(info) as member:
                    content = member.read(MAX_MEMBER + 1)
            except Exception as e:  # zipfile raises many kinds on broken members
                raise Refused(f"the zip's {info.filename} cannot be read ({type(e).__name__})") from None
            if len(content) != info.file_size:
                raise Refused(f"the zip's {info.filename} does not hold the {info.file_size} bytes it declares")
            files[info.filename] = content
    return files
