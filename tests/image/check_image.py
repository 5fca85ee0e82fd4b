"""Checks a built Velbrin.exe: its headers, hardening, imports, the one dialog
resource byte for byte, the entry point, and code that registers no SEH frame.
With --signed, the image is the release zip's signed copy: it must carry its
certificate table past the sections, and nothing else. Without it, nothing
may follow the sections: the build's own image is never signed.

    /usr/bin/python3 check_image.py [--signed] Velbrin.exe Velbrin.map resource.h OBJDUMP

Prints one line per fact and exits non-zero when any fails.
"""
import re
import struct
import subprocess
import sys

try:
    import pefile
except ImportError:
    sys.exit("check_image.py: cannot import pefile: install the Debian package python3-pefile "
             "and run this with /usr/bin/python3")

MAX_SIZE = 6144
IDCANCEL = 2  # the system's identifier, not in resource.h

EXPECTED_IMPORTS = {
    "KERNEL32.DLL": {"GetModuleHandleA", "ExitProcess", "VirtualAlloc", "VirtualFree"},
    "USER32.DLL": {"DialogBoxParamA", "EndDialog", "GetDlgItem", "LoadIconA", "SetClassLongA", "SendMessageA"},
    "ADVAPI32.DLL": {"RegOpenKeyExA", "RegEnumValueA", "RegCloseKey"},
    "SETUPAPI.DLL": {"SetupDiGetClassDevsA", "SetupDiEnumDeviceInfo", "SetupDiGetDeviceRegistryPropertyA",
                     "SetupDiDestroyDeviceInfoList"},
}

failures = []


def fact(name, holds, detail=""):
    if holds:
        print(f"ok   {name}")
    else:
        print(f"FAIL {name}: {detail}")
        failures.append(name)


def read_identifiers(path):
    with open(path) as f:
        text = f.read()
    return {m[1]: int(m[2], 0) for m in re.finditer(r"^\s*#define\s+(\w+)\s+(0x[0-9a-fA-F]+|\d+)\b", text, re.M)}


def expected_main_dialog(ids):
    """DLGTEMPLATEEX of IDD_MAIN, field by field, as its layout gives it."""
    out = bytearray()

    def text(s):
        out.extend(s.encode("utf-16-le") + b"\0\0")

    out += struct.pack("<HHIII", 1, 0xFFFF, 0, 0, 0x90C808C8)  # version, signature, help, exstyle, style
    out += struct.pack("<H4h", 4, 0, 0, 158, 125)  # controls, x, y, cx, cy
    out += struct.pack("<HH", 0, 0)  # no menu, the predefined dialog class
    text("Velbrin")
    out += struct.pack("<HHBB", 8, 400, 0, 1)  # points, weight, not italic, DEFAULT_CHARSET
    text("MS Shell Dlg")
    button, listbox = 0x0080, 0x0083
    controls = [
        (button, ids["IDC_LIST_PRESENT"], "Lister", 86, 11, 50, 17, 0x50010000),
        (button, ids["IDC_LIST_ALL"], "Tous COM", 86, 52, 50, 17, 0x50010000),
        (button, IDCANCEL, "Quitter", 86, 97, 50, 17, 0x50010000),
        (listbox, ids["IDC_PORT_LIST"], "", 0, 0, 62, 124, 0x50A10101),
    ]
    for cls, control_id, title, x, y, cx, cy, style in controls:
        out += bytes(-len(out) % 4)  # each control starts on a DWORD
        out += struct.pack("<III4hI", 0, 0, style, x, y, cx, cy, control_id)  # help, exstyle, ...
        out += struct.pack("<HH", 0xFFFF, cls)
        text(title)
        out += struct.pack("<H", 0)  # no creation data
    return bytes(out)


def app_entry_rva(map_path, image_base):
    """AppEntry's RVA from GNU ld's map (absolute addresses) or LLD's (RVAs)."""
    with open(map_path) as f:
        lines = f.read().splitlines()
    lld = bool(lines) and lines[0].split() == ["Address", "Size", "Align", "Out", "In", "Symbol"]
    found = set()
    for line in lines:
        tokens = line.split()
        if len(tokens) >= 2 and tokens[-1] in ("AppEntry@0", "_AppEntry@0"):
            address = int(tokens[0], 16)
            found.add(address if lld else address - image_base)
    return found


def directory(pe, name):
    return pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_" + name]]


def der_size(blob):
    """Bytes of the DER value that starts BLOB, a SEQUENCE; None if it is not one."""
    if len(blob) < 2 or blob[0] != 0x30:
        return None
    if blob[1] < 0x80:
        return 2 + blob[1]
    count = blob[1] & 0x7F
    if not 1 <= count <= 4 or len(blob) < 2 + count:
        return None
    return 2 + count + int.from_bytes(blob[2:2 + count], "big")


def certificate_table_problems(table):
    """What is wrong with a certificate table that should hold one Authenticode
    signature and nothing else: one WIN_CERTIFICATE of revision 2.0 and type
    PKCS_SIGNED_DATA around one PKCS#7 blob, its length either exact or
    rounded up to 8 bytes, the table padded to 8 bytes, the padding zero.
    Bytes hidden after the blob fail here."""
    if len(table) < 8:
        return f"{len(table)} bytes, less than a WIN_CERTIFICATE header"
    length, revision, kind = struct.unpack_from("<IHH", table)
    if (revision, kind) != (0x0200, 0x0002):
        return f"revision {revision:#06x} and type {kind:#06x}, want 0x0200 and 0x0002 (PKCS_SIGNED_DATA)"
    blob = der_size(table[8:length])
    if blob is None:
        return f"WIN_CERTIFICATE of {length} bytes that does not start with a PKCS#7 blob"
    blob_end = 8 + blob
    rounded = blob_end + (-blob_end % 8)
    if length not in (blob_end, rounded):
        return f"WIN_CERTIFICATE of {length} bytes around a PKCS#7 blob of {blob} bytes"
    if len(table) != rounded or any(table[blob_end:]):
        return (f"{len(table)} bytes after a PKCS#7 blob that ends at {blob_end}, "
                f"want {rounded} with zero padding")
    return ""


def main():
    arguments = sys.argv[1:]
    signed = arguments[:1] == ["--signed"]
    if signed:
        arguments = arguments[1:]
    if len(arguments) != 4:
        sys.exit(__doc__)
    exe, map_path, resource_h, objdump = arguments
    try:
        pe = pefile.PE(exe)
    except (OSError, pefile.PEFormatError) as e:
        sys.exit(f"FAIL {exe} is not a readable PE image (build its preset first?): {e}")
    fh, oh = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    size = len(pe.__data__)
    # pefile's overlay leaves out the certificate table: it starts where the
    # image proper ends.
    overlay = pe.get_overlay_data_start_offset()
    image_end = size if overlay is None else overlay
    security = directory(pe, "SECURITY")

    measured = image_end if signed else size
    fact(f"size at most {MAX_SIZE} bytes", measured <= MAX_SIZE,
         f"{measured} bytes" + (" before the certificate table" if signed else ""))
    fact("machine i386", fh.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"], hex(fh.Machine))
    fact("PE32", oh.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE, hex(oh.Magic))
    fact("GUI subsystem", oh.Subsystem == pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"], oh.Subsystem)
    # Windows 95 and NT 4 refuse a higher version.
    fact("subsystem version 4.0", (oh.MajorSubsystemVersion, oh.MinorSubsystemVersion) == (4, 0),
         f"{oh.MajorSubsystemVersion}.{oh.MinorSubsystemVersion}")
    fact("OS version 4.0", (oh.MajorOperatingSystemVersion, oh.MinorOperatingSystemVersion) == (4, 0),
         f"{oh.MajorOperatingSystemVersion}.{oh.MinorOperatingSystemVersion}")
    # Same bytes from every build.
    fact("no timestamp", fh.TimeDateStamp == 0, hex(fh.TimeDateStamp))
    fact("executable image", fh.IMAGE_FILE_EXECUTABLE_IMAGE, hex(fh.Characteristics))

    for flag in ("DYNAMIC_BASE", "NX_COMPAT", "NO_SEH", "TERMINAL_SERVER_AWARE"):
        fact(f"DllCharacteristics {flag}", getattr(oh, "IMAGE_DLLCHARACTERISTICS_" + flag),
             f"not set in {oh.DllCharacteristics:#06x}")
    # ASLR moves the image only when it can be relocated.
    relocs = directory(pe, "BASERELOC")
    fact("base relocation directory", relocs.VirtualAddress != 0 and relocs.Size > 0,
         f"at {relocs.VirtualAddress:#x}, {relocs.Size} bytes")
    fact("RELOCS_STRIPPED clear", not fh.IMAGE_FILE_RELOCS_STRIPPED, f"set in {fh.Characteristics:#06x}")

    wx = [s.Name.rstrip(b"\0").decode() for s in pe.sections
          if s.IMAGE_SCN_MEM_WRITE and s.IMAGE_SCN_MEM_EXECUTE]
    fact("no writable and executable section", not wx, ", ".join(wx))
    for name, entry in (("TLS", "TLS"), ("load-config", "LOAD_CONFIG"), ("exception", "EXCEPTION"),
                        ("debug", "DEBUG")):
        d = directory(pe, entry)
        fact(f"no {name} directory", d.VirtualAddress == 0 and d.Size == 0,
             f"at {d.VirtualAddress:#x}, {d.Size} bytes")
    checksum = pe.generate_checksum()
    if not signed:
        fact("no security directory", security.VirtualAddress == 0 and security.Size == 0,
             f"at {security.VirtualAddress:#x}, {security.Size} bytes")
        fact("no overlay", overlay is None, f"{size - image_end} bytes after the sections, from {overlay}")
        # LLD leaves the checksum zero; a checksum that is written must be right.
        fact("checksum valid or zero", oh.CheckSum in (0, checksum), f"{oh.CheckSum:#x}, computed {checksum:#x}")
    else:
        # The security directory holds a file offset: the table must start
        # where the image ends and run to the end of the file.
        table_is_the_rest = security.VirtualAddress == image_end and security.VirtualAddress + security.Size == size
        fact("no overlay", table_is_the_rest if security.Size else overlay is None,
             f"the image ends at {image_end}, the file at {size}; the certificate table is at "
             f"{security.VirtualAddress}, {security.Size} bytes")
        table = pe.__data__[security.VirtualAddress:security.VirtualAddress + security.Size]
        problem = certificate_table_problems(table) if security.Size else "no security directory"
        fact("certificate table holds one signature", not problem, problem)
        # The signer rewrites the checksum over the signed file.
        fact("checksum valid", oh.CheckSum == checksum and checksum != 0, f"{oh.CheckSum:#x}, computed {checksum:#x}")

    imports = {}
    problems = []
    for descriptor in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        dll = descriptor.dll.decode().upper()
        if dll in imports:
            problems.append(f"{dll} listed twice")
        names = imports.setdefault(dll, set())
        for imp in descriptor.imports:
            if imp.import_by_ordinal:
                problems.append(f"{dll} ordinal {imp.ordinal}")
            else:
                names.add(imp.name.decode())
    for dll in sorted(set(imports) | set(EXPECTED_IMPORTS)):
        got, want = imports.get(dll, set()), EXPECTED_IMPORTS.get(dll, set())
        if got - want:
            problems.append(f"{dll} extra {sorted(got - want)}")
        if want - got:
            problems.append(f"{dll} missing {sorted(want - got)}")
    fact("import table", not problems, "; ".join(problems))

    ids = read_identifiers(resource_h)
    missing = {"IDD_MAIN", "IDC_LIST_PRESENT", "IDC_LIST_ALL", "IDC_PORT_LIST"} - set(ids)
    if missing:
        sys.exit(f"FAIL {resource_h} does not define {', '.join(sorted(missing))}")
    resources = []
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for rtype in root.entries if root else []:
        for rname in rtype.directory.entries:
            for rlang in rname.directory.entries:
                data = pe.get_data(rlang.data.struct.OffsetToData, rlang.data.struct.Size)
                resources.append((rtype.id, rname.id if rname.name is None else str(rname.name), rlang.id, data))
    found = [r[:3] for r in resources]
    want = (pefile.RESOURCE_TYPE["RT_DIALOG"], ids["IDD_MAIN"], 1036)  # French (France)
    fact("the one resource is dialog IDD_MAIN in French", found == [want], f"found (type, id, language) {found}")
    dialog = next((r[3] for r in resources if r[:3] == want), b"")
    expected = expected_main_dialog(ids)
    at = next((i for i, (a, b) in enumerate(zip(dialog, expected)) if a != b), min(len(dialog), len(expected)))
    fact("dialog template bytes", dialog == expected,
         f"{len(dialog)} bytes, expected {len(expected)}, first difference at offset {at}")

    try:
        entries = app_entry_rva(map_path, oh.ImageBase)
    except OSError as e:
        entries = set()
        print(f"cannot read the map: {e}")
    fact("entry point AppEntry", entries == {oh.AddressOfEntryPoint},
         f"entry {oh.AddressOfEntryPoint:#x}, AppEntry in the map: "
         + (", ".join(f"{e:#x}" for e in sorted(entries)) or "not found"))

    # The code registers no exception handler: no instruction goes through fs,
    # where the thread's handler chain starts.
    try:
        run = subprocess.run([objdump, "-d", "-j", ".text", exe], capture_output=True, text=True)
    except OSError as e:
        run = subprocess.CompletedProcess(objdump, 1, "", str(e))
    instructions = [line for line in run.stdout.splitlines() if re.match(r"^\s*[0-9a-f]+:\s", line)]
    fs = [line.strip() for line in instructions if re.search(r"\bfs:", line)]
    if run.returncode != 0 or not instructions:
        fact("no fs segment in the code", False, f"{objdump} gave no disassembly: {run.stderr.strip()}")
    else:
        fact("no fs segment in the code", not fs, "; ".join(fs))

    if failures:
        print(f"{exe} fails: {', '.join(failures)}")
        return 1
    print(f"{exe}: every fact holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
