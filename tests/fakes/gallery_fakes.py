"""Loopback fakes for the theme gallery tests: an HTTPS gallery with a throwaway CA made by
openssl at test time, a CONNECT proxy that records its tunnels, and image and package builders."""
import http.server
import io
import os
import random
import socket
import ssl
import struct
import subprocess
import threading
import zipfile
import zlib


def make_ca(folder):
    """A CA and a server certificate for 127.0.0.1 signed by it; answers (ca_pem, cert_pem, key_pem)."""
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_pem,
                    "-days", "2", "-subj", "/CN=Tessaly Test Gallery CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "2", "-extfile", ext], **quiet)
    return ca_pem, cert, key


TRICKLE = object()


class FakeGallery:
    """Answers GET requests from `routes` (path with query -> (status, body bytes)); records every
    request as (path, user agent). Unknown paths answer 404. A body of TRICKLE announces a megabyte
    and sends one byte a second until the client goes away."""

    def __init__(self, folder):
        ca, cert, key = make_ca(folder)
        self.ca_file = ca
        self.routes = {}
        self.requests = []
        gallery = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                gallery.requests.append((self.path, self.headers.get("User-Agent")))
                status, body = gallery.routes.get(self.path, (404, b'{"error":"not found"}'))
                if body is TRICKLE:
                    self.trickle(status)
                    return
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass

            def trickle(self, status):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(1024 * 1024))
                self.end_headers()
                try:
                    while not gallery.closed.wait(1):
                        self.wfile.write(b" ")
                        self.wfile.flush()
                except OSError:
                    pass
                self.close_connection = True

            def log_message(self, *args):
                pass

        self.closed = threading.Event()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.base = "https://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def paths(self):
        return [p for p, _ in self.requests]

    def close(self):
        self.closed.set()
        self.server.shutdown()
        self.server.server_close()


class ConnectProxy:
    """An HTTP proxy that only tunnels (CONNECT); records each "host:port" it was asked for."""

    def __init__(self):
        self.tunnels = []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.address = "http://127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        parts = head.split(b"\r\n", 1)[0].split(b" ")
        if parts[0] != b"CONNECT":
            conn.sendall(b"HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            return
        target = parts[1].decode()
        self.tunnels.append(target)
        host, port = target.rsplit(":", 1)
        upstream = socket.create_connection((host, int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")

        def pump(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
        pump(conn, upstream)

    def close(self):
        self.listener.close()


def png(width, height, seed=1, noise=False):
    """A real PNG image: a colour gradient, or random pixels stored uncompressed when `noise`."""
    rng = random.Random(seed)
    rows = []
    blue = (seed * 40) % 256
    for y in range(height):
        if noise:
            rows.append(b"\x00" + rng.randbytes(width * 3))
            continue
        g = y * 255 // max(height - 1, 1)
        rows.append(b"\x00" + b"".join(bytes((x * 255 // max(width - 1, 1), g, blue)) for x in range(width)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(rows)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 0 if noise else 6)) +
            chunk(b"IEND", b""))


def package(entries, compression=zipfile.ZIP_DEFLATED):
    """A ZIP package from (name, bytes) pairs in order; a name ending in "/" is a folder entry. A
    NUL byte in a name is stored as it is (zipfile itself cuts names at one)."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name.replace("\0", "\x7f"))
            info.compress_type = zipfile.ZIP_STORED if name.endswith("/") else compression
            z.writestr(info, data)
    data = out.getvalue()
    for name, _ in entries:
        if "\0" in name:
            data = data.replace(name.replace("\0", "\x7f").encode(), name.encode())
    return data
