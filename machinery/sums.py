"""SHA256SUMS, the release zip's sums of its other three files: one
"<sha256>  <name>" line each, in sha256sum's format, the lines ending in
CRLF so that Notepad shows them as lines (sha256sum -c reads them too).
"""
import hashlib

SUMMED = ("README.txt", "Velbrin.buildinfo", "Velbrin.exe")


class SumsError(Exception):
    """SHA256SUMS is not a list of sums of the summed files."""


def text(files):
    """The bytes of SHA256SUMS for FILES ({name: bytes}, holding SUMMED)."""
    return "".join(f"{hashlib.sha256(files[name]).hexdigest()}  {name}\r\n" for name in SUMMED).encode("ascii")


def read(data):
    """[(name, sum)] of the lines of DATA, as sha256sum -c reads them (text or
    binary mark, LF or CRLF, either case of hex digits; empty lines skipped),
    each sum in lower case. SumsError for a line that is not the sum of one
    of SUMMED, and for a list that does not give each of them once."""
    try:
        lines = data.decode("ascii").split("\n")
    except UnicodeDecodeError:
        raise SumsError("it is not ASCII text") from None
    listed = []
    for line in lines:
        line = line.removesuffix("\r")
        if not line:
            continue
        sum_, _, name = line.partition(" ")
        name = name[1:] if name[:1] in (" ", "*") else None
        if len(sum_) != 64 or any(c not in "0123456789abcdefABCDEF" for c in sum_) or name not in SUMMED:
            shown = line[:100] if line[:100].isprintable() else repr(line[:100])
            raise SumsError(f"it has a line that is not a sum of {', '.join(SUMMED[:-1])} or {SUMMED[-1]}: {shown}")
        listed.append((name, sum_.lower()))
    names = [name for name, _ in listed]
    if sorted(names) != sorted(SUMMED):
        raise SumsError(f"it must list {', '.join(SUMMED[:-1])} and {SUMMED[-1]} once each; it lists "
                        + (" ".join(names) or "nothing"))
    return listed
