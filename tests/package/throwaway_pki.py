"""A throwaway certificate authority made with openssl in a test's own folder:
code-signing certificates in PKCS#12 files (valid, expired, not yet valid,
for another purpose, of an RSA or an EC key), a timestamp authority's
certificate, and the password file that the signing reads. Nothing here is
ever trusted outside the test.
"""
import os
import secrets
import subprocess
from datetime import datetime, timedelta, timezone

# Paths from the CA's folder, where openssl ca runs: it builds the names of
# the files it writes in buffers of 256 bytes, which a long folder overflows.
CA_CONFIG = """\
[ ca ]
default_ca = throwaway
[ throwaway ]
database = index.txt
new_certs_dir = certificates
serial = serial
default_md = sha256
policy = anything
unique_subject = no
[ anything ]
commonName = supplied
organizationName = optional
"""

USAGES = {
    "code signing": "keyUsage = critical, digitalSignature\nextendedKeyUsage = codeSigning\n",
    "web server": "keyUsage = critical, digitalSignature, keyEncipherment\nextendedKeyUsage = serverAuth\n",
    "timestamping": "keyUsage = critical, digitalSignature\nextendedKeyUsage = critical, timeStamping\n",
}
# The keys a certificate may have: openssl req's options that make one.
KEYS = {
    "rsa": ["-newkey", "rsa:2048"],
    "ec-p384": ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384"],
}


def openssl(*args, cwd=None):
    run = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{run.stderr}")
    return run.stdout


def asn1_time(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


class ThrowawayPki:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        os.makedirs(os.path.join(self.folder, "certificates"), exist_ok=True)
        open(os.path.join(self.folder, "index.txt"), "w").close()
        with open(os.path.join(self.folder, "serial"), "w") as f:
            f.write("1000\n")
        self.ca_config = self.path("ca.cnf")
        with open(self.ca_config, "w") as f:
            f.write(CA_CONFIG)
        self.ca_key, self.ca_cert = self.path("ca.key"), self.path("ca.pem")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key, "-out", self.ca_cert,
                "-days", "2", "-subj", "/CN=Velbrin Throwaway Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        # A password with no meaning outside this run, to look for where it
        # must never be.
        self.password = "velbrin-test-" + secrets.token_hex(12)
        self.password_file = self.path("password.txt")
        with open(os.open(self.password_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(self.password + "\n")

    def path(self, name):
        return os.path.join(self.folder, name)

    def certificate(self, name, subject, usage="code signing", valid_from=None, valid_until=None, key="rsa"):
        """Key and certificate NAME.key and NAME.pem, signed by the CA; valid
        from an hour ago for two days unless told; KEY: one of KEYS."""
        now = datetime.now(timezone.utc)
        valid_from = valid_from or now - timedelta(hours=1)
        valid_until = valid_until or now + timedelta(days=2)
        key_file, request, cert = self.path(name + ".key"), self.path(name + ".csr"), self.path(name + ".pem")
        extensions = self.path(name + ".ext")
        with open(extensions, "w") as f:
            f.write("basicConstraints = CA:FALSE\n" + USAGES[usage])
        openssl("req", "-new", *KEYS[key], "-nodes", "-utf8", "-keyout", key_file, "-out", request,
                "-subj", subject)
        openssl("ca", "-batch", "-notext", "-utf8", "-config", self.ca_config, "-cert", self.ca_cert,
                "-keyfile", self.ca_key, "-in", request, "-out", cert, "-extfile", extensions,
                "-startdate", asn1_time(valid_from), "-enddate", asn1_time(valid_until), cwd=self.folder)
        return key_file, cert

    def pkcs12(self, name, subject, legacy=False, **options):
        """NAME.pfx with the key, its certificate and the CA, under the
        password; OPTIONS: certificate()'s."""
        key, cert = self.certificate(name, subject, **options)
        pfx = self.path(name + ".pfx")
        # -legacy: RC2 and 3DES, as older Windows exports.
        openssl("pkcs12", "-export", *(["-legacy"] if legacy else []), "-inkey", key, "-in", cert,
                "-certfile", self.ca_cert, "-out", pfx, "-passout", "file:" + self.password_file,
                "-name", name)
        return pfx
