"""An RFC 3161 timestamp server on 127.0.0.1, on a free port, for the length
of a with-block: each POSTed query is answered by `openssl ts -reply` with a
throwaway TSA certificate. `failing=True` answers every query with HTTP 500.

    with TimestampServer(pki, folder) as server:
        ... server.url ...
"""
import http.server
import os
import socket
import subprocess
import threading

TSA_CONFIG = """\
[ tsa ]
default_tsa = throwaway_tsa
[ throwaway_tsa ]
serial = {folder}/tsa-serial
signer_cert = {cert}
certs = {ca}
signer_key = {key}
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def free_port():
    """A port on 127.0.0.1 that nothing listens on (for an unreachable server)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TimestampServer:
    def __init__(self, pki, folder, failing=False):
        self.folder = os.path.abspath(folder)
        os.makedirs(self.folder, exist_ok=True)
        key, cert = pki.certificate("tsa", "/CN=Velbrin Throwaway Test TSA", usage="timestamping")
        self.config = os.path.join(self.folder, "tsa.cnf")
        with open(self.config, "w") as f:
            f.write(TSA_CONFIG.format(folder=self.folder, cert=cert, ca=pki.ca_cert, key=key))
        with open(os.path.join(self.folder, "tsa-serial"), "w") as f:
            f.write("01\n")
        self.failing = failing
        self.answered = 0
        self.lock = threading.Lock()

    def reply(self, query):
        with self.lock:
            self.answered += 1
            query_file = os.path.join(self.folder, f"query-{self.answered}.tsq")
            reply_file = os.path.join(self.folder, f"reply-{self.answered}.tsr")
            with open(query_file, "wb") as f:
                f.write(query)
            run = subprocess.run(["openssl", "ts", "-reply", "-config", self.config, "-queryfile", query_file,
                                  "-out", reply_file], capture_output=True)
            if run.returncode != 0 or not os.path.exists(reply_file):
                return None
            with open(reply_file, "rb") as f:
                return f.read()

    def __enter__(self):
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                body = None if server.failing else server.reply(query)
                if body is None:
                    self.send_error(500, "no timestamp")
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_port}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
