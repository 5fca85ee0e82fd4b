"""The release zip's texts made by release.texts (README.txt) and
release.sums (SHA256SUMS), from records and signature facts written here:
a signer's name is put in as the signature names it, whatever it holds;
what README.txt says of the signature, the source and the environment is
what the facts and the record say; SHA256SUMS is read as sha256sum reads it,
and a list that is not the three sums is refused.

    /usr/bin/python3 release_texts_test.py WORK
"""
import hashlib
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
from checklist import check, exit_status  # noqa: E402
from machinery import sums, texts  # noqa: E402

COMMIT = "0123456789abcdef0123456789abcdef01234567"


def record(commit=COMMIT, changes="no", origin="Debian"):
    """A Velbrin.buildinfo's bytes, with the fields README.txt reads."""
    lines = ["Format: 1.0", "Source: velbrin", "Version: 1.0", "Checksums-Sha256:",
             " " + "0" * 64 + " 5120 Velbrin.exe", f"Build-Origin: {origin}"]
    if origin == "Debian":
        lines += ["Build-Architecture: amd64", "Build-Release: trixie"]
    if commit:
        lines += [f"Commit: {commit}", f"Uncommitted-Changes: {changes}"]
    if origin == "Debian":
        lines += ["Installed-Build-Depends:", " cmake (= 3.31.6-2)"]
    return ("\r\n".join(lines) + "\r\n").encode("ascii")


def facts(signer="", timestamp="", digest=""):
    return {"signed": bool(signer), "problem": "", "signer": signer, "signer_sha256": "", "digest": digest,
            "authority": "", "authority_sha256": "", "timestamp": timestamp}


def readme(record_bytes, signature_facts, zip_name="Velbrin-1.0-win32.zip"):
    data = texts.readme(record_bytes, signature_facts, zip_name)
    return data, data.decode("utf-8")


# Names a signature can give (release.signature.name_text's form), each of
# which CMake's rules or a template would read as something else.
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


def main():
    work = sys.argv[1]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    # A copy signed elsewhere may have another Authenticode digest than ours.
    for what, signer in SIGNERS:
        for timestamp, digest in (("", "SHA-256"), ("2026-01-02 03:04:05Z", "SHA-384")):
            data, text = readme(record(), facts(signer, timestamp, digest))
            kind = "timestamped" if timestamp else "untimestamped"
            check(text.count("\r\n    " + signer + "\r\n") == 2,
                  f"{what} ({kind}): README.txt names the signer as the signature does, in French and English",
                  repr(signer))
            check(f"est signé (Authenticode, {digest}) par" in text
                  and f"is signed (Authenticode, {digest}) by" in text and text.count("(Authenticode, ") == 2
                  and "n'est pas signé" not in text and "is not signed" not in text,
                  f"{what} ({kind}): README.txt says the copy is signed, naming its Authenticode digest ({digest})")
            check(("(2026-01-02 03:04:05 UTC)" in text) == bool(timestamp)
                  and ("carries no timestamp" in text) != bool(timestamp),
                  f"{what} ({kind}): README.txt says whether the signature carries a timestamp")
            check(text.count(COMMIT) == 2 and text.count("@") == 2 * signer.count("@"),
                  f"{what} ({kind}): the commit is filled in where the texts name it, and nothing from the name")

    # The facts alone decide what it says of the signature.
    _, text = readme(record(), facts())
    check("n'est pas signé" in text and "is not signed" in text and "est signé (" not in text
          and "is signed (" not in text, "unsigned facts: README.txt says the copy is not signed")

    # The source, the environment and the zip's name, from the record and the name given.
    cases = [
        ("a commit", record(), ["built from Velbrin's commit", COMMIT], ["uncommitted changes", "outside git"]),
        ("uncommitted changes", record(changes="yes"), ["The source had uncommitted changes", COMMIT],
         ["outside git"]),
        ("outside git", record(commit=""), ["a source tree outside git"], ["Velbrin's commit", "uncommitted"]),
        ("outside Debian", record(origin="ubuntu"), ["It was not built in Debian"], ["verify-release.sh Velbrin"]),
        ("in Debian", record(), ["built in Debian trixie (amd64)", "verify-release.sh Velbrin-1.0-win32.zip",
                                 "a Debian machine with git and a clone", "une machine\r\nDebian avec git"], []),
    ]
    for what, record_bytes, says, never in cases:
        _, text = readme(record_bytes, facts())
        check(all(phrase in text for phrase in says) and not any(phrase in text for phrase in never),
              f"{what}: README.txt says so", f"wants {says}, not {never}")
    _, text = readme(record(), facts(), "Velbrin-1.0-win32-clang.zip")
    check(text.count("verify-release.sh Velbrin-1.0-win32-clang.zip") == 2,
          "the zip's name, as given: README.txt names it in its check's command, in French and English")

    data, _ = readme(record(), facts("CN=Velbrin"))
    body = data[3:]
    check(data.startswith(b"\xef\xbb\xbf") and b"\r\n" in body and b"\n" not in body.replace(b"\r\n", b"")
          and b"\r" not in body.replace(b"\r\n", b""), "README.txt: UTF-8 with a byte-order mark, CRLF throughout")

    # A placeholder that nothing fills is a refusal, not an empty space.
    top = os.path.join(work, "top")
    shutil.copytree(os.path.join(texts.TOP, "docs"), os.path.join(top, "docs"))
    with open(os.path.join(top, "docs", "windows-readme", "unsigned.en.txt"), "a", encoding="utf-8") as f:
        f.write("@VELBRIN_NO_SUCH_VALUE@\n")
    try:
        texts.readme(record(), facts(), "Velbrin-1.0-win32.zip", top)
        refused = ""
    except texts.TextError as e:
        refused = str(e)
    check("docs/windows-readme/unsigned.en.txt names @VELBRIN_NO_SUCH_VALUE@" in refused,
          "a placeholder no value fills: refused, naming its file", refused)

    # SHA256SUMS: written as sha256sum -c reads it, and read the same way.
    files = {"README.txt": b"text", "Velbrin.buildinfo": b"record", "Velbrin.exe": b"MZ"}
    written = sums.text(files)
    want = [(n, hashlib.sha256(files[n]).hexdigest()) for n in sums.SUMMED]
    check(written == "".join(f"{s}  {n}\r\n" for n, s in want).encode(),
          "SHA256SUMS: one \"<sum>  <name>\" line each, CRLF, in the summed files' order")
    check(sums.read(written) == want, "SHA256SUMS as written reads back as the three sums")
    line = {n: f"{s}  {n}" for n, s in want}
    readable = [
        ("LF line ends", "\n".join(line.values()) + "\n", want),
        ("binary marks and capitals", "".join(f"{s.upper()} *{n}\r\n" for n, s in want), want),
        ("empty lines", "\r\n" + "\r\n\r\n".join(line.values()), want),
    ]
    for what, text, listed in readable:
        check(sums.read(text.encode()) == listed, f"SHA256SUMS with {what}: read as sha256sum -c reads it")
    refused = [
        ("a sum of another file", "\r\n".join([*line.values(), "0" * 64 + "  Velbrin.dll"]), "Velbrin.dll"),
        ("a short sum", line["README.txt"][1:] + "\r\n" + line["Velbrin.buildinfo"] + "\r\n" + line["Velbrin.exe"],
         "is not a sum"),
        ("one name twice", "\r\n".join([*line.values(), line["Velbrin.exe"]]), "once each"),
        ("a name missing", line["README.txt"] + "\r\n" + line["Velbrin.exe"], "once each"),
        ("one space between", line["README.txt"].replace("  ", " "), "is not a sum"),
        ("nothing", "", "it lists nothing"),
    ]
    for what, text, clause in refused:
        try:
            sums.read(text.encode())
            problem = ""
        except sums.SumsError as e:
            problem = str(e)
        check(clause in problem, f"SHA256SUMS with {what}: refused, \"{clause}\"", problem)
    try:
        sums.read("é".encode("utf-8"))
        problem = ""
    except sums.SumsError as e:
        problem = str(e)
    check(problem == "it is not ASCII text", "SHA256SUMS that is not ASCII: refused", problem)

    return exit_status()


if __name__ == "__main__":
    sys.exit(main())
