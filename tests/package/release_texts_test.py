"""The release zip's texts made by machinery.texts (README.txt) and
machinery.sums (SHA256SUMS), from records and signature facts written
here: a signer's name is put in as the signature names it, whatever it
holds; what README.txt says of the signature, the source and the
environment is what the facts and the record say, in the words of
docs/windows-readme (read here through its templates, so that a sentence
reworded there leaves these tests as they are); SHA256SUMS is read as
sha256sum reads it, and a list that is not the three sums is refused.
"""
import hashlib
import os
import re
import shutil

import pytest

from release_helpers import TOP, VERSION, ZIP_NAME, part_lines, readme_findings
from machinery import facts, sums, texts

COMMIT = "0123456789abcdef0123456789abcdef01234567"
CODENAME = facts.codenames(TOP)[-1]


def record(commit=COMMIT, changes="no", origin="Debian"):
    """A Velbrin.buildinfo's bytes, with the fields README.txt reads."""
    lines = ["Format: 1.0", "Source: velbrin", f"Version: {VERSION}", "Checksums-Sha256:",
             " " + "0" * 64 + " 5120 Velbrin.exe", f"Build-Origin: {origin}"]
    if origin == "Debian":
        lines += ["Build-Architecture: amd64", f"Build-Release: {CODENAME}"]
    if commit:
        lines += [f"Commit: {commit}", f"Uncommitted-Changes: {changes}"]
    if origin == "Debian":
        lines += ["Installed-Build-Depends:", " cmake (= 3.31.6-2)"]
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def signature_facts(signer="", timestamp="", digest=""):
    return {"signed": bool(signer), "problem": "", "signer": signer, "signer_sha256": "", "digest": digest,
            "authority": "", "authority_sha256": "", "timestamp": timestamp}


def readme(record_bytes, found, zip_name=ZIP_NAME):
    data = texts.readme(record_bytes, found, zip_name)
    return data, data.decode("utf-8")


def placeholders(part, name):
    """How many times the part PART names @NAME@, in French and English."""
    return sum(texts.template(os.path.join("windows-readme", f"{part}.{language}"), TOP)[0].count(f"@{name}@")
               for language in ("fr", "en"))


def named_lines(part, name):
    """The lines of the part PART that name @NAME@, as patterns in which any
    value stands for it."""
    shapes = []
    for language in ("fr", "en"):
        text, _ = texts.template(os.path.join("windows-readme", f"{part}.{language}"), TOP)
        shapes += [re.compile(".+".join(re.escape(piece) for piece in line.split(f"@{name}@")))
                   for line in text.splitlines() if f"@{name}@" in line]
    return shapes


def findings(text, kind, record_bytes, found, zip_name=ZIP_NAME):
    return readme_findings(text.removeprefix(texts.BYTE_ORDER_MARK), kind, texts.record_fields(record_bytes), found,
                           zip_name)


# Names a signature can give (machinery.signature.name_text's form), each
# of which a shell, CMake's rules or a template would read as something else.
SIGNERS = [
    ("a name that ends in -NOTFOUND", "CN=Velbrin-NOTFOUND"),
    ("NOTFOUND alone", "CN=NOTFOUND"),
    ("a list separator", "CN=Velbrin; O=Test;;"),
    ("a CMake variable", "CN=${VELBRIN_COMMIT} $ENV{HOME} $CACHE{X}"),
    ("a placeholder of the texts", "CN=@VELBRIN_COMMIT@ @VELBRIN_SIGNER@ @NO_SUCH@"),
    ("a placeholder that gives a placeholder", "CN=@VELBRIN_ZIP@@VELBRIN_VERSION@"),
    ("quotes", "CN=\"Velbrin\" 'Test'"),
    ("backslashes, doubled by the name's text", "CN=Velbrin \\\\ Test\\, Inc\\."),
    ("escaped control characters", "CN=Velbrin\\x0D\\x0A Test"),
    ("non-ASCII", "CN=Éditions Velbrin ÆØÅ 日本 🦊"),
    ("a generator expression", "CN=$<TARGET_FILE:Velbrin> $<1:x>"),
]
# A copy signed elsewhere may have another Authenticode digest than ours.
SIGNATURES = [("untimestamped", "", "SHA-256"), ("timestamped", "2026-01-02 03:04:05Z", "SHA-384")]


@pytest.mark.parametrize("kind, timestamp, digest", SIGNATURES, ids=[row[0] for row in SIGNATURES])
@pytest.mark.parametrize("what, signer", SIGNERS, ids=[row[0] for row in SIGNERS])
def test_signer(what, signer, kind, timestamp, digest):
    found = signature_facts(signer, timestamp, digest)
    _, text = readme(record(), found)
    part = "signed-" + kind
    assert text.count("\r\n    " + signer + "\r\n") == placeholders(part, "VELBRIN_SIGNER"), \
        f"{what} ({kind}): README.txt names the signer as the signature does, in French and English: {signer!r}"
    lacking, holding = findings(text, kind, record(), found)
    assert not lacking and not holding, \
        f"{what} ({kind}): README.txt says the copy is signed, naming its Authenticode digest ({digest}), and " \
        f"whether the signature carries a timestamp: lacks {lacking}, holds {holding}"
    shapes = named_lines(part, "VELBRIN_DIGEST")
    lines = text.split("\r\n")
    assert sum(1 for line in lines if any(shape.fullmatch(line) for shape in shapes)) == len(shapes) \
        and all(line in lines for line in part_lines(part, {"VELBRIN_DIGEST": digest}) if digest in line), \
        f"{what} ({kind}): one line names the digest in each language, and it is {digest}"
    assert ("2026-01-02 03:04:05" in text) == bool(timestamp), f"{what} ({kind}): the timestamp, if any"
    assert text.count(COMMIT) == placeholders("source-commit", "VELBRIN_COMMIT") \
        and text.count("@") == text.count(signer) * signer.count("@"), \
        f"{what} ({kind}): the commit is filled in where the texts name it, and nothing from the name"


def test_unsigned():
    """The facts alone decide what it says of the signature."""
    found = signature_facts()
    _, text = readme(record(), found)
    lacking, holding = findings(text, "unsigned", record(), found)
    assert not lacking and not holding, f"unsigned facts: README.txt says the copy is not signed: lacks {lacking}, " \
        f"holds {holding}"


# The source and the environment, from the record.
RECORDS = [
    ("a commit", record(), ["source-commit"]),
    ("uncommitted changes", record(changes="yes"), ["source-commit", "source-changes"]),
    ("outside git", record(commit=""), ["source-outside-git"]),
    ("outside Debian", record(origin="ubuntu"), ["environment-other"]),
    ("in Debian", record(), ["environment-debian"]),
]


@pytest.mark.parametrize("what, record_bytes, parts", RECORDS, ids=[row[0] for row in RECORDS])
def test_source_and_environment(what, record_bytes, parts):
    found = signature_facts()
    _, text = readme(record_bytes, found)
    lacking, holding = findings(text, "unsigned", record_bytes, found)
    assert not lacking and not holding, f"{what}: README.txt says so: lacks {lacking}, holds {holding}"
    fields = texts.record_fields(record_bytes)
    values = {"VELBRIN_COMMIT": COMMIT, "VELBRIN_ZIP": ZIP_NAME, "VELBRIN_DISTRIBUTION": CODENAME,
              "VELBRIN_DEBIAN_ARCHITECTURE": "amd64"}
    lines = text.replace("\r\n", "\n").split("\n")
    for part in parts:
        assert all(line in lines for line in part_lines(part, values)), f"{what}: README.txt holds the part {part}"
    if fields.get("Commit"):
        assert COMMIT in text, f"{what}: README.txt names the commit"


def test_zip_name():
    """The zip's name, as given: README.txt names it in its check's command and beside the published sums, in
    French and English."""
    other = ZIP_NAME.removesuffix(".zip") + "-other.zip"
    _, text = readme(record(), signature_facts(), other)
    in_main = texts.template("windows-readme", TOP)[0].count("@VELBRIN_ZIP@")
    assert text.count(other) == placeholders("environment-debian", "VELBRIN_ZIP") + in_main and ZIP_NAME not in text


def test_proven():
    """Where it is proven, from the tables: a line for each distribution's Wine, naming the Windows versions that
    Wine presents to the tests, in both languages."""
    _, text = readme(record(), signature_facts())
    lines = [line.strip() for line in text.replace("\r\n", "\n").split("\n")]
    for distribution in facts.distributions(TOP):
        major = int(distribution["wine"].split(".")[0])
        shown = ", ".join(name for name, first in facts.windows_versions(TOP) if first <= major)
        wine = f"Wine {distribution['wine']} (Debian {distribution['debian']})"
        matching = [line for line in lines if line.startswith(wine + " ") and line.endswith("  " + shown)]
        assert len(matching) == 2, f"README.txt: {wine} presenting {shown}, once in each language"


def test_form():
    data, _ = readme(record(), signature_facts("CN=Velbrin", "", "SHA-256"))
    body = data[3:]
    assert data.startswith(b"\xef\xbb\xbf") and b"\r\n" in body and b"\n" not in body.replace(b"\r\n", b"") \
        and b"\r" not in body.replace(b"\r\n", b""), "README.txt: UTF-8 with a byte-order mark, CRLF throughout"


def test_placeholder_unfilled(tmp_path):
    """A placeholder that nothing fills is a refusal, not an empty space."""
    top = str(tmp_path / "top")
    shutil.copytree(os.path.join(TOP, "docs"), os.path.join(top, "docs"))
    # The tables that say where it is proven.
    shutil.copy(os.path.join(TOP, "project.json"), top)
    os.makedirs(os.path.join(top, os.path.dirname(facts.WINDOWS_VERSIONS)))
    shutil.copy(os.path.join(TOP, facts.WINDOWS_VERSIONS), os.path.join(top, facts.WINDOWS_VERSIONS))
    with open(os.path.join(top, "docs", "windows-readme", "unsigned.en.txt"), "a", encoding="utf-8") as f:
        f.write("@VELBRIN_NO_SUCH_VALUE@\n")
    with pytest.raises(texts.TextError) as refused:
        texts.readme(record(), signature_facts(), ZIP_NAME, top)
    assert "docs/windows-readme/unsigned.en.txt names @VELBRIN_NO_SUCH_VALUE@" in str(refused.value), \
        "a placeholder no value fills: refused, naming its file"


# SHA256SUMS: written as sha256sum -c reads it, and read the same way.
FILES = {"README.txt": b"text", "Velbrin.buildinfo": b"record", "Velbrin.exe": b"MZ"}
WANT = [(n, hashlib.sha256(FILES[n]).hexdigest()) for n in sums.SUMMED]
LINE = {n: f"{s}  {n}" for n, s in WANT}


def test_sums_written():
    written = sums.text(FILES)
    assert written == "".join(f"{s}  {n}\r\n" for n, s in WANT).encode(), \
        "SHA256SUMS: one \"<sum>  <name>\" line each, CRLF, in the summed files' order"
    assert sums.read(written) == WANT, "SHA256SUMS as written reads back as the three sums"


READABLE = [
    ("LF line ends", "\n".join(LINE.values()) + "\n"),
    ("binary marks and capitals", "".join(f"{s.upper()} *{n}\r\n" for n, s in WANT)),
    ("empty lines", "\r\n" + "\r\n\r\n".join(LINE.values())),
]


@pytest.mark.parametrize("what, text", READABLE, ids=[row[0] for row in READABLE])
def test_sums_read(what, text):
    assert sums.read(text.encode()) == WANT, f"SHA256SUMS with {what}: read as sha256sum -c reads it"


REFUSED = [
    ("a sum of another file", "\r\n".join([*LINE.values(), "0" * 64 + "  Velbrin.dll"]), "Velbrin.dll"),
    ("a short sum", LINE["README.txt"][1:] + "\r\n" + LINE["Velbrin.buildinfo"] + "\r\n" + LINE["Velbrin.exe"],
     "is not a sum"),
    ("one name twice", "\r\n".join([*LINE.values(), LINE["Velbrin.exe"]]), "once each"),
    ("a name missing", LINE["README.txt"] + "\r\n" + LINE["Velbrin.exe"], "once each"),
    ("one space between", LINE["README.txt"].replace("  ", " "), "is not a sum"),
    ("nothing", "", "it lists nothing"),
]


@pytest.mark.parametrize("what, text, clause", REFUSED, ids=[row[0] for row in REFUSED])
def test_sums_refused(what, text, clause):
    with pytest.raises(sums.SumsError) as refused:
        sums.read(text.encode())
    assert clause in str(refused.value), f"SHA256SUMS with {what}: refused, \"{clause}\""


def test_sums_not_ascii():
    with pytest.raises(sums.SumsError) as refused:
        sums.read("é".encode("utf-8"))
    assert str(refused.value) == "it is not ASCII text", "SHA256SUMS that is not ASCII: refused"
