#!/usr/bin/env python3
"""The release binary on a machine that has nothing but a Linux kernel.

    tests/release/chroot_test.py <zorv>

Runs the binary in empty chroots that hold only it and the files a case needs, as a CI image of
another distribution (an older glibc, musl, none at all) would offer it:

- it is one statically linked executable: no loader to name, nothing dynamic to resolve;
- `--version` with nothing else in the chroot;
- `errors evaluate` matching a rule against a log whose letters beyond ASCII differ in case: the
  case mapping must be the program's own, with no locale files to read;
- `artifact upload` to a loopback registry by the name `localhost`, found in /etc/hosts, while
  /etc/nsswitch.conf names a module that is not there before `files` (and tells the lookup to
  stop when it is missing): the program must keep to the C library's own name services;
- the same by a name that only DNS knows (a stub server on 127.0.0.1:53, as /etc/resolv.conf
  says);
- the same over TLS, trusted through the certificate store /etc/ssl/certs/ca-certificates.crt,
  while OPENSSL_CONF names a configuration that loads a provider module that is not there (and
  asks for its errors): the program must read no OpenSSL configuration.

The cases run in a network namespace of their own, where the DNS stub can take port 53. Needs
root (chroot and the namespace); elsewhere it says so and succeeds without checking. Each failed
case prints what zorv said; the status is 1 when any failed.
"""

import ctypes
import fcntl
import http.server
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading

ZORV = os.path.abspath(sys.argv[1]) if len(sys.argv) == 2 else sys.exit(__doc__)
TOKEN = "chroot-registry-token"
DNS_NAME = "registry.zorv.test"


def statically_linked(path):
    """Whether the ELF file has neither an interpreter (PT_INTERP) nor a dynamic section."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2:
            return False
        phoff, = struct.unpack_from("<Q", head, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", head, 0x36)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    kinds = {struct.unpack_from("<I", table, i * phentsize)[0] for i in range(phnum)}
    return 3 not in kinds and 2 not in kinds  # PT_INTERP, PT_DYNAMIC


def private_network():
    """Enters a network namespace whose loopback is up; False where none can be made."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifreq = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack_from("16sH", fcntl.ioctl(s, 0x8913, ifreq))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1 | 0x40))  # up, running
    return True


class Registry(http.server.BaseHTTPRequestHandler):
    """Takes every upload with 201 and keeps its path, token and body."""

    received = []

    def do_PUT(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                chunk = self.rfile.read(size + 2)[:size]
                if size == 0:
                    break
                body += chunk
        Registry.received.append((self.path, self.headers.get("Authorization", ""), body))
        answer = b'{"sha256":"s","packageId":"p","versionId":"v"}'
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_POST = do_PUT

    def log_message(self, *args):
        pass


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def dns_stub():
    """Answers A queries for DNS_NAME with 127.0.0.1 and every other question with no address."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 53))

    def run():
        while True:
            query, peer = sock.recvfrom(512)
            # The question: labels from byte 12 to the empty one, then type and class.
            labels, end = [], 12
            while query[end]:
                labels.append(query[end + 1:end + 1 + query[end]])
                end += query[end] + 1
            name = b".".join(labels).decode()
            qtype, = struct.unpack_from(">H", query, end + 1)
            question = query[12:end + 5]
            known = name.lower() == DNS_NAME
            answers = b""
            if known and qtype == 1:
                answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + bytes([127, 0, 0, 1])
            flags = 0x8180 if known else 0x8183  # a response, recursion: no error / no such name
            head = struct.pack(">HHHHHH", struct.unpack_from(">H", query)[0], flags, 1,
                               1 if answers else 0, 0, 0)
            sock.sendto(head + question + answers, peer)

    threading.Thread(target=run, daemon=True).start()


def make_certs(folder):
    """A CA and a certificate for localhost that it signed; returns (ca, cert, key) paths."""
    ca_key, ca, key, csr, cert = (os.path.join(folder, n)
                                  for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key,
                    "-out", ca, "-days", "2", "-subj", "/CN=zorv chroot test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                    csr, "-subj", "/CN=localhost"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca, cert, key


def chroot_with(base, files):
    """A fresh root holding the binary as /zorv, a workspace /ws with a.txt, and `files`."""
    root = tempfile.mkdtemp(dir=base)
    shutil.copy(ZORV, os.path.join(root, "zorv"))
    os.makedirs(os.path.join(root, "ws"))
    with open(os.path.join(root, "ws", "a.txt"), "w") as f:
        f.write("artifact\n")
    for path, text in files.items():
        full = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)
    return root


def run_in(root, args, env):
    def enter():
        os.chroot(root)
        os.chdir("/ws")

    return subprocess.run(["/zorv"] + args, env=env, preexec_fn=enter, capture_output=True,
                          text=True, timeout=60)


def upload_env(url):
    return {"KORVANE_ACCOUNT_ID": "acc", "KORVANE_QDX_URL": url, "KORVANE_QDX_TOKEN": TOKEN,
            "CI_NATIVE_QDX_REGISTRY": "reg", "KORVANE_PIPELINE_UNIQUE_ID": "build",
            "KORVANE_BUILD_ID": "7"}


def main():
    failures = []

    def check(name, ok, detail=""):
        print(("ok      " if ok else "FAILED  ") + name)
        if not ok:
            failures.append(name)
            lines = detail.strip().splitlines()
            for line in lines[:12] + (["..."] if len(lines) > 12 else []):
                print("        " + line)

    check("statically linked", statically_linked(ZORV))
    if os.geteuid() != 0:
        print("chroot_test: the chroot cases need root; not checked")
        return 1 if failures else 0
    if not private_network():
        print("chroot_test: no network namespace can be made here; not checked")
        return 1 if failures else 0

    base = tempfile.mkdtemp(prefix="zorv-chroot-")
    try:
        r = run_in(chroot_with(base, {}), ["--version"], {})
        check("--version in an empty chroot", r.returncode == 0 and
              r.stdout.startswith("zorv version "), r.stdout + r.stderr)

        rules = ('version: "1"\nruleGroups:\n  - name: failed-build\n    conditionExpression:\n'
                 '      operator: AND\n      conditions:\n        - key: standardOutput\n'
                 '          operand: contains\n          value: "ÉCHEC DE LA COMPILATION"\n'
                 '    actions:\n      - type: setErrorCategory\n        value: build\n')
        root = chroot_with(base, {"/ws/rules.yaml": rules,
                                  "/ws/step.log": "erreur : échec de la compilation\n"})
        r = run_in(root, ["errors", "evaluate", "--yaml-path=rules.yaml", "--stdout-path=step.log",
                          "--exit-code=1"], {})
        check("errors evaluate folds the case of letters beyond ASCII",
              r.returncode == 0 and '"matched":true' in r.stdout, r.stdout + r.stderr)

        http_port = serve(http.server.ThreadingHTTPServer(("127.0.0.1", 0), Registry))
        hosts = "127.0.0.1 localhost\n::1 localhost\n"
        # Glibc's default when the module is missing is to try the next one; this line makes a
        # program that consults it fail instead.
        nsswitch = "hosts: nosuchmodule [UNAVAIL=return] files dns\nservices: nosuchmodule files\n"

        def upload(name, url, files, env=None):
            Registry.received.clear()
            r = run_in(chroot_with(base, files), ["artifact", "upload", "a.txt"],
                       {**upload_env(url), **(env or {})})
            got = Registry.received == [("/pkg/acc/reg/files/build/v7/a.txt", "Pellomarc " + TOKEN,
                                         b"artifact\n")]
            check(name, r.returncode == 0 and got, f"status {r.returncode}\n{r.stdout}{r.stderr}"
                  f"registry received {Registry.received}")

        upload("artifact upload to localhost from /etc/hosts",
               f"http://localhost:{http_port}/",
               {"/etc/hosts": hosts, "/etc/nsswitch.conf": nsswitch})

        dns_stub()
        upload("artifact upload to a name that DNS knows",
               f"http://{DNS_NAME}:{http_port}/",
               {"/etc/hosts": hosts, "/etc/nsswitch.conf": nsswitch,
                "/etc/resolv.conf": "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n"})

        ca, cert, key = make_certs(base)
        tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Registry)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        tls.socket = context.wrap_socket(tls.socket, server_side=True)
        tls_port = serve(tls)
        with open(ca) as f:
            store = f.read()
        bad_conf = ("openssl_conf = init\nconfig_diagnostics = 1\n[init]\nproviders = prov\n"
                    "[prov]\nmissing = missing_sect\n[missing_sect]\n"
                    "module = /no/such/provider.so\nactivate = 1\n")
        upload("artifact upload over TLS with the system's certificate store",
               f"https://localhost:{tls_port}/",
               {"/etc/hosts": hosts, "/etc/nsswitch.conf": nsswitch,
                "/etc/ssl/certs/ca-certificates.crt": store, "/etc/ssl/bad.cnf": bad_conf},
               {"OPENSSL_CONF": "/etc/ssl/bad.cnf"})
    finally:
        shutil.rmtree(base, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
