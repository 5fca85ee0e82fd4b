"""The release zip of Velbrin: how it is made, and how anyone checks it.

Run with Debian's Python, the package's folder's parent on PYTHONPATH:

    python3 -m machinery.release   the release command (scripts/release.sh): the zip
    python3 -m machinery.check     the release check (scripts/verify-release.sh)
    python3 -m machinery.rebuild   the check's rebuild, in the recorded environment

Make and check share one module for each byte of the zip: zipform (its
form), record (Velbrin.buildinfo), sums (SHA256SUMS), texts (README.txt)
and signature (what a signature in Velbrin.exe may be).
"""
