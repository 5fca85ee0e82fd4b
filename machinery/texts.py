"""README.txt, the release zip's text for its users: docs/windows-readme.txt
with its parts from docs/windows-readme/, in UTF-8 with a byte-order mark
and CRLF line ends (which Notepad shows right from XP to 11).

What it says comes from four things, and nothing else: the zip's
Velbrin.buildinfo (the version, the commit and whether the tree had
uncommitted changes, the distribution and architecture), the facts of the
zip's Velbrin.exe's signature (machinery.signature.examine: signed or not,
the signer's name, its Authenticode digest, the timestamp), the zip's name,
and the tree's tables of where it is proven (project.json's distributions
and tests/e2e/windows_versions.txt). Each value is put in as it is, in one
pass: a signer's name is text, never a placeholder or anything else to fill
in again.
"""
import os
import re

from debian import deb822

from machinery import facts as project_facts

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PLACEHOLDER = re.compile(r"@([A-Z_]+)@")
BYTE_ORDER_MARK = "\ufeff"


class TextError(Exception):
    """A part of the text names a placeholder that nothing fills."""


def fill(text, values, where):
    """TEXT with each @NAME@ replaced by VALUES[NAME], once: what is put in is
    not read again."""
    def value(match):
        name = match.group(1)
        if name not in values:
            raise TextError(f"{where} names @{name}@, which release/texts.py does not fill")
        return values[name]
    return PLACEHOLDER.sub(value, text)


def template(name, top):
    """docs/windows-readme/NAME.txt (or docs/NAME.txt), read as UTF-8."""
    path = os.path.join(top, "docs", name + ".txt")
    with open(path, encoding="utf-8") as f:
        return f.read(), os.path.relpath(path, top)


def part(name, values, top):
    """The part NAME filled in, its last line ends dropped."""
    text, where = template(os.path.join("windows-readme", name), top)
    return fill(text, values, where).rstrip("\n")


def proven(top):
    """The lines that say which Windows versions each Wine of the project's
    distributions presents to the tests: "  Wine 8.0 (Debian 12)   XP, ...".
    From project.json and tests/e2e/windows_versions.txt of TOP."""
    rows = []
    for distribution in project_facts.distributions(top):
        major = int(distribution["wine"].split(".")[0])
        shown = [name for name, first_wine in project_facts.windows_versions(top) if first_wine <= major]
        rows.append((f"Wine {distribution['wine']} (Debian {distribution['debian']})", ", ".join(shown)))
    width = max(len(wine) for wine, _ in rows) + 3
    return "\n".join(f"  {wine.ljust(width)}{shown}" for wine, shown in rows)


def record_fields(record):
    """{field: value} of the Velbrin.buildinfo bytes RECORD."""
    text = record.decode("ascii").replace("\r\n", "\n")
    return dict(deb822.Deb822(text))


def readme(record, facts, zip_name, top=TOP):
    """The bytes of README.txt for a zip named ZIP_NAME, whose
    Velbrin.buildinfo is RECORD (bytes) and whose Velbrin.exe's signature
    has FACTS (release.signature.examine's, without a problem)."""
    if facts["problem"]:
        raise ValueError(f"the signature of its Velbrin.exe has a problem: {facts['problem']}")
    fields = record_fields(record)
    commit = fields.get("Commit", "")
    values = {
        "VELBRIN_VERSION": fields["Version"],
        "VELBRIN_COMMIT": commit,
        "VELBRIN_DISTRIBUTION": fields.get("Build-Release", ""),
        "VELBRIN_DEBIAN_ARCHITECTURE": fields.get("Build-Architecture", ""),
        "VELBRIN_ZIP": zip_name,
        "VELBRIN_SIGNER": facts["signer"],
        "VELBRIN_DIGEST": facts["digest"],
        "VELBRIN_TIMESTAMP": re.sub(r"Z$", " UTC", facts["timestamp"]),
        "VELBRIN_PROVEN": proven(top),
    }
    if not facts["signed"]:
        signature = "unsigned"
    elif facts["timestamp"]:
        signature = "signed-timestamped"
    else:
        signature = "signed-untimestamped"
    for language in ("fr", "en"):
        if commit:
            source = part(f"source-commit.{language}", values, top)
            if fields.get("Uncommitted-Changes") == "yes":
                source += "\n\n" + part(f"source-changes.{language}", values, top)
        else:
            source = part(f"source-outside-git.{language}", values, top)
        where = "environment-debian" if values["VELBRIN_DISTRIBUTION"] else "environment-other"
        source += "\n\n" + part(f"{where}.{language}", values, top)
        values[f"VELBRIN_SOURCE_{language.upper()}"] = source
        values[f"VELBRIN_SIGNATURE_{language.upper()}"] = part(f"{signature}.{language}", values, top)
    text, where = template("windows-readme", top)
    text = BYTE_ORDER_MARK + fill(text, values, where)
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")
