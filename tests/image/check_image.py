"""Checks a built Velbrin.exe: its headers, hardening, imports, the one dialog
resource byte for byte, the entry point, and code that registers no SEH frame.
With --signed, the image is the release zip's signed copy: it must carry its
certificate table past the sections, and nothing else. Without it, nothing
may follow the sections: the build's own image is never signed.

    /usr/bin/python3 check_image.py [--signed] [--dialog main_dialog.txt] Velbrin.exe Velbrin.map resource.h OBJDUMP

The dialog the image must hold is tests/main_dialog.txt (the default), which
the e2e driver is built from too; tests/e2e/main_dialog.cmake reads it for
both, through the cmake on PATH. Prints one line per fact and exits
non-zero when any fails.
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

try:
    import pefile
except ImportError:
    sys.exit("check_image.py: cannot import pefile: install the Debian package python3-pefile "
             "and run this with /usr/bin/python3")

MAX_SIZE = 6144
IDCANCEL = 2  # the system's identifier, not in resource.h
TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
DIALOG_DESCRIPTION = os.path.join(TESTS, "main_dialog.txt")
DIALOG_READER = os.path.join(TESTS, "e2e", "main_dialog.cmake")

# The Win32 names the dialog description may use, with their values.
STYLES = {
    "WS_POPUP": 0x80000000, "WS_CHILD": 0x40000000, "WS_VISIBLE": 0x10000000, "WS_DISABLED": 0x08000000,
    "WS_CLIPSIBLINGS": 0x04000000, "WS_CAPTION": 0x00C00000, "WS_BORDER": 0x00800000, "WS_DLGFRAME": 0x00400000,
    "WS_VSCROLL": 0x00200000, "WS_HSCROLL": 0x00100000, "WS_SYSMENU": 0x00080000, "WS_THICKFRAME": 0x00040000,
    "WS_GROUP": 0x00020000, "WS_TABSTOP": 0x00010000, "WS_MINIMIZEBOX": 0x00020000, "WS_MAXIMIZEBOX": 0x00010000,
    "DS_SETFONT": 0x40, "DS_MODALFRAME": 0x80, "DS_3DLOOK": 0x04, "DS_FIXEDSYS": 0x08, "DS_CENTER": 0x0800,
    "DS_SHELLFONT": 0x48,  # DS_SETFONT | DS_FIXEDSYS
    "BS_PUSHBUTTON": 0x0, "BS_DEFPUSHBUTTON": 0x1, "BS_CHECKBOX": 0x2, "BS_AUTOCHECKBOX": 0x3,
    "LBS_NOTIFY": 0x0001, "LBS_SORT": 0x0002, "LBS_NOINTEGRALHEIGHT": 0x0100, "LBS_NOSEL": 0x4000,
}
WEIGHTS = {"FW_NORMAL": 400, "FW_BOLD": 700}
CHARSETS = {"ANSI_CHARSET": 0, "DEFAULT_CHARSET": 1}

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


def read_dialog_description(path, ids):
    """The dialog, font and controls of the description, their names
    resolved to numbers. tests/e2e/main_dialog.cmake reads its lines, for
    the e2e driver too, and hands them over as JSON; exits on a line it
    cannot read or a name unknown here."""
    cmake = shutil.which("cmake")
    if cmake is None:
        sys.exit(f"FAIL no cmake on PATH to read {path} (tests/e2e/main_dialog.cmake)")
    with tempfile.TemporaryDirectory() as folder:
        form = os.path.join(folder, "main_dialog.json")
        run = subprocess.run([cmake, f"-DMAIN_DIALOG={os.path.abspath(path)}", f"-DOUT={form}", "-P", DIALOG_READER],
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"FAIL {path} cannot be read:\n{run.stderr.strip()}")
        with open(form) as f:
            described = json.load(f)

    def value(names, name, record):
        if name not in names:
            sys.exit(f"FAIL {path}:{record['line']}: unknown name {name}")
        return names[name]

    def style(record):
        bits = 0
        for name in record["style"]:
            bits |= value(STYLES, name, record)
        return bits

    d, f = described["dialog"], described["font"]
    dialog = {"caption": d["caption"], "x": d["x"], "y": d["y"], "cx": d["cx"], "cy": d["cy"], "style": style(d)}
    font = {"face": f["face"], "points": f["points"], "weight": value(WEIGHTS, f["weight"], f),
            "italic": f["italic"], "charset": value(CHARSETS, f["charset"], f)}
    controls = [{"class": c["ordinal"], "id": IDCANCEL if c["id"] == "IDCANCEL" else value(ids, c["id"], c),
                 "text": c["text"], "x": c["x"], "y": c["y"], "cx": c["cx"], "cy": c["cy"], "style": style(c)}
                for c in described["controls"]]
    return dialog, font, controls


def dialog_template(dialog, font, controls):
    """DLGTEMPLATEEX of the described dialog, field by field."""
    out = bytearray()

    def text(s):
        out.extend(s.encode("utf-16-le") + b"\0\0")

    out += struct.pack("<HHIII", 1, 0xFFFF, 0, 0, dialog["style"])  # version, signature, help, exstyle, style
    out += struct.pack("<H4h", len(controls), dialog["x"], dialog["y"], dialog["cx"], dialog["cy"])
    out += struct.pack("<HH", 0, 0)  # no menu, the predefined dialog class
    text(dialog["caption"])
    out += struct.pack("<HHBB", font["points"], font["weight"], font["italic"], font["charset"])
    text(font["face"])
    for c in controls:
        out += bytes(-len(out) % 4)  # each control starts on a DWORD
        out += struct.pack("<III4hI", 0, 0, c["style"], c["x"], c["y"], c["cx"], c["cy"], c["id"])  # help, exstyle, ...
        out += struct.pack("<HH", 0xFFFF, c["class"])
        text(c["text"])
        out += struct.pack("<H", 0)  # no creation data
    return bytes(out)


def template_fields(data, id_names):
    """A DLGTEMPLATEEX read back as (field, value) pairs, in order, so that
    two templates can be compared by field. Stops with a last pair
    ("unreadable at offset", n) where the bytes end or make no sense."""
    fields = []
    at = 0

    def take(fmt):
        nonlocal at
        size = struct.calcsize(fmt)
        if at + size > len(data):
            raise ValueError
        values = struct.unpack_from(fmt, data, at)
        at += size
        return values

    def sz():
        nonlocal at
        end = at
        while end + 2 <= len(data) and data[end:end + 2] != b"\0\0":
            end += 2
        if end + 2 > len(data):
            raise ValueError
        s = data[at:end].decode("utf-16-le", "replace")
        at = end + 2
        return repr(s)

    def sz_or_ord():
        nonlocal at
        (first,) = take("<H")
        if first == 0xFFFF:
            return f"ordinal {take('<H')[0]:#06x}"
        if first == 0:
            return "none"
        at -= 2  # the first character of a text
        return sz()

    try:
        version, signature, help_id, ex_style, style = take("<HHIII")
        count, x, y, cx, cy = take("<H4h")
        fields += [("version", version), ("signature", hex(signature)), ("help id", help_id),
                   ("extended style", hex(ex_style)), ("style", hex(style)), ("controls", count),
                   ("x", x), ("y", y), ("cx", cx), ("cy", cy), ("menu", sz_or_ord()), ("class", sz_or_ord()),
                   ("caption", sz())]
        if style & STYLES["DS_SETFONT"]:
            points, weight, italic, charset = take("<HHBB")
            fields += [("font points", points), ("font weight", weight), ("font italic", italic),
                       ("font charset", charset), ("font face", sz())]
        for i in range(count):
            padding = -at % 4
            fields.append((f"padding before control {i + 1}", data[at:at + padding].hex()))
            at += padding
            c_help, c_ex, c_style, c_x, c_y, c_cx, c_cy, c_id = take("<III4hI")
            name = f"control {i + 1}"
            shown_id = f"{c_id} ({id_names[c_id]})" if c_id in id_names else str(c_id)
            fields += [(f"{name} help id", c_help), (f"{name} extended style", hex(c_ex)),
                       (f"{name} style", hex(c_style)), (f"{name} x", c_x), (f"{name} y", c_y),
                       (f"{name} cx", c_cx), (f"{name} cy", c_cy), (f"{name} id", shown_id),
                       (f"{name} class", sz_or_ord()), (f"{name} text", sz_or_ord())]
            (extra,) = take("<H")
            fields.append((f"{name} creation data", data[at:at + extra].hex()))
            at += extra
        fields.append(("bytes after the last control", len(data) - at))
    except ValueError:
        fields.append(("unreadable at offset", at))
    return fields


def template_differences(got, want, id_names):
    """The fields in which template GOT differs from WANT, as "field value,
    want value"; the first differing byte when they differ in no field."""
    got_fields, want_fields = dict(template_fields(got, id_names)), template_fields(want, id_names)
    differences = [f"{name} {got_fields.get(name, 'missing')}, want {value}"
                   for name, value in want_fields if got_fields.get(name) != value]
    differences += [f"{name} {value}, want none" for name, value in got_fields.items()
                    if name not in dict(want_fields)]
    if not differences:
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        differences.append(f"{len(got)} bytes, want {len(want)}, first difference at offset {at}")
    return differences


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


def certificate_table_problems(table):
    """What is wrong with a certificate table that should hold one Authenticode
    signature and nothing else: the rule of release/signature.py, the one
    module that holds it for the signing, the verifier and these checks."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir))
    try:
        from machinery import signature
    except ImportError as e:
        from machinery import facts
        return (f"machinery/signature.py cannot be imported ({e}): as root, "
                f"{facts.install_line([facts.package_of('asn1crypto'), facts.package_of('cryptography')])}")
    return signature.certificate_table_problem(table)


def main():
    arguments = sys.argv[1:]
    signed = arguments[:1] == ["--signed"]
    if signed:
        arguments = arguments[1:]
    description = DIALOG_DESCRIPTION
    if arguments[:1] == ["--dialog"] and len(arguments) > 1:
        description, arguments = arguments[1], arguments[2:]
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
    expected = dialog_template(*read_dialog_description(description, ids))
    id_names = {value: name for name, value in ids.items()}
    id_names[IDCANCEL] = "IDCANCEL"
    fact("dialog template bytes", dialog == expected,
         "" if dialog == expected else "; ".join(template_differences(dialog, expected, id_names)))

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
