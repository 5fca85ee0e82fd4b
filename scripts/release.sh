#!/usr/bin/env bash
# The release zip, build/Velbrin-VERSION-PRESET.zip, unsigned or signed:
#   bash scripts/release.sh [--sign-pkcs12 PFX --sign-password-file FILE [--sign-timestamp-url URL]]
#                           [--signed-program EXE]
# machinery/release.py installs what it needs, builds the release preset and
# writes the zip (-h says more); docs/signing.md says how to sign it.
source "$(dirname "${BASH_SOURCE[0]}")/python.sh" release "$@"
