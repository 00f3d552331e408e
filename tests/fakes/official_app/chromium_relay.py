# Stand-in of the official app's executable for theme tests (copied into the bundle by
# scripts/make-official-app.sh --chromium, with the interpreter as its first line so that the
# process keeps the bundle executable's name).
#
# Every start is recorded as <record-dir>/<pid>.args. Started with --remote-debugging-port=N it
# runs Debian's Chromium headless with a profile of its own on a private DevTools port, showing the
# fixture page, and listens on 127.0.0.1:N itself: GET /json/list (or /json) answers Chromium's
# list with the fixture page shown as app://-/index.html and the WebSocket addresses on port N
# (it listens only once that page has loaded);
# every other connection is passed through to Chromium byte for byte. Without that argument it
# only waits. SIGTERM, SIGINT or SIGHUP stop it and its children; its children (Chromium, the
# port owners below) end with it however it ends.
#
# OWNER (set by make-official-app.sh --owner) stages the port-owner failures: "foreign" leaves the
# listening to a child process of another name, "namesake" to one of the same name run from a copy
# outside the bundle, "shared" lets a second process hold the listener.
#
# MISCHIEF (make-official-app.sh --mischief) makes the endpoint misbehave the way an app may:
# "chatter": a page connection gets a console event every 5 s and never a reply; "deep-reply": a
# page connection answers its first command with 32 MiB of "["; "trickle": the target list's body
# comes one byte every 1.5 s; "big-list": the target list carries 8 MiB of further entries; "slow":
# whatever a page connection sends after its opening handshake reaches Chromium 3 s later, so
# every command is answered after 3 s.
#
# PAGES (make-official-app.sh --pages) lists the app page that many times.
#
# Each passed-through connection, once it ends, adds the number of bytes its client sent (the
# opening request included) as a line to <record-dir>/<pid>.sent.
import base64
import ctypes
import hashlib
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, "@FAKES_DIR@")
from devtools_page import DevtoolsPage  # noqa: E402

RECORD_DIR = "@RECORD_DIR@"
PAGE = "@PAGE@"
OWNER = "@OWNER@"
MISCHIEF = "@MISCHIEF@"
PAGES = int("@PAGES@")
SLOW_DELAY = 3.0
SENT_LOCK = threading.Lock()


def record_start(argv):
    os.makedirs(RECORD_DIR, exist_ok=True)
    tmp = os.path.join(RECORD_DIR, ".%d.tmp" % os.getpid())
    with open(tmp, "w") as f:
        for arg in argv:
            f.write(arg + "\n")
    os.replace(tmp, os.path.join(RECORD_DIR, "%d.args" % os.getpid()))


def die_with_parent(parent):
    """Run in each child's process before it starts: SIGKILL once the relay ends (SIGKILL included),
    so that no Chromium stays behind with its profile and no helper holds the port."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:  # the relay ended before that took hold
        os._exit(1)


def start_chromium(profile, children):
    """Starts Chromium (added to `children` at once, so that a stop during its start ends it too)
    and answers its private DevTools port."""
    args = ["/usr/bin/chromium", "--headless=new", "--user-data-dir=" + profile,
            "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0", "--no-first-run",
            "--no-default-browser-check", "--disable-gpu", "--disable-extensions",
            "--disable-background-networking", "--window-size=1280,800",
            # Chromium's own services (component and extension updates) resolve no name: it stays on loopback.
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1"]
    if os.geteuid() == 0:
        args.append("--no-sandbox")
    args.append("file://" + PAGE)
    parent = os.getpid()
    children.append(subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=lambda: die_with_parent(parent)))
    port_file = os.path.join(profile, "DevToolsActivePort")
    # Chromium's start takes what a busy machine gives it; the program's own wait decides.
    deadline = time.time() + 180
    while time.time() < deadline:
        try:
            with open(port_file) as f:
                line = f.readline().strip()
            if line:
                return int(line)
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit("chromium did not open its DevTools port")


def wait_for_page(private_port):
    """Waits until Chromium's page has committed to the fixture and loaded it. Chromium lists the page
    by its address while the empty first document is still shown; the app's port opens on a page
    already there, so that a slow machine cannot make the program probe the empty one."""
    page_url = "file://" + PAGE
    loaded = "location.href === %s && document.readyState === 'complete'" % json.dumps(page_url)
    deadline = time.time() + 180
    while time.time() < deadline:
        try:
            pages = [t for t in chromium_targets(private_port) if t.get("url") == page_url]
            if pages:
                page = DevtoolsPage(pages[0]["webSocketDebuggerUrl"])
                try:
                    if page.evaluate(loaded) is True:
                        return
                finally:
                    page.close()
        except (OSError, ValueError, KeyError, AssertionError, EOFError):
            pass  # not listed yet, or the document changed under the question
        time.sleep(0.05)
    raise SystemExit("chromium did not load its page")


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def chromium_targets(private_port):
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % private_port, timeout=120) as r:
        return json.load(r)


def target_list(private_port, public_port):
    targets = chromium_targets(private_port)
    page_url = "file://" + PAGE
    listed = []
    for t in targets:
        if t.get("url") == page_url:
            t["url"] = "app://-/index.html"
        for key in ("webSocketDebuggerUrl", "devtoolsFrontendUrl"):
            if key in t:
                t[key] = t[key].replace("127.0.0.1:%d" % private_port, "127.0.0.1:%d" % public_port)
        listed += [t] * (PAGES if t.get("url") == "app://-/index.html" else 1)
    return json.dumps(listed).encode()


def pump(src, dst):
    """Passes bytes on until either side ends; answers how many went through."""
    passed = 0
    try:
        while True:
            chunk = src.recv(65536)
            if not chunk:
                break
            dst.sendall(chunk)
            passed += len(chunk)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    return passed


def record_sent(count):
    """Appends the bytes a page connection's client sent, one line per ended connection, to
    <record-dir>/<pid>.sent."""
    with SENT_LOCK:
        with open(os.path.join(RECORD_DIR, "%d.sent" % os.getpid()), "a") as f:
            f.write("%d\n" % count)


def delayed_pump(src, dst, delay):
    """pump(), with every chunk passed on `delay` seconds after it came."""
    chunks = queue.Queue()

    def read():
        try:
            while True:
                chunk = src.recv(65536)
                chunks.put((time.monotonic(), chunk))
                if not chunk:
                    return
        except OSError:
            chunks.put((time.monotonic(), b""))

    threading.Thread(target=read, daemon=True).start()
    try:
        while True:
            came, chunk = chunks.get()
            time.sleep(max(0.0, came + delay - time.monotonic()))
            if not chunk:
                break
            dst.sendall(chunk)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def ws_frame(payload):
    """One unmasked text frame, as a server sends it."""
    n = len(payload)
    if n < 126:
        head = bytes([0x81, n])
    elif n < 65536:
        head = bytes([0x81, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x81, 127]) + n.to_bytes(8, "big")
    return head + payload


def misbehaving_page(conn, head):
    """Answers the opening handshake itself and then chatters or floods, as MISCHIEF says."""
    key = b""
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            key = line.split(b":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    try:
        if MISCHIEF == "deep-reply":
            conn.recv(65536)  # the first command
            conn.sendall(ws_frame(b"[" * (32 * 1024 * 1024)))
            conn.recv(65536)
            return
        conn.settimeout(5)
        while True:
            try:
                if not conn.recv(65536):
                    return
            except socket.timeout:
                conn.sendall(ws_frame(b'{"method":"Runtime.consoleAPICalled","params":{"type":"log","args":'
                                      b'[{"type":"string","value":"tick"}],"executionContextId":1}}'))
    except OSError:
        pass
    finally:
        conn.close()


def send_list(conn, body):
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % len(body))
    if MISCHIEF == "trickle":
        conn.sendall(head)
        for i in range(len(body)):
            conn.sendall(body[i:i + 1])
            time.sleep(1.5)
    else:
        conn.sendall(head + body)


def serve_connection(conn, private_port, public_port):
    head = read_head(conn)
    line = head.split(b"\r\n", 1)[0].split(b" ")
    if len(line) >= 2 and line[0] == b"GET" and line[1] in (b"/json/list", b"/json"):
        try:
            body = target_list(private_port, public_port)
            if MISCHIEF == "big-list":
                filler = b',{"type":"other","url":"about:blank"}'
                body = body[:-1] + filler * (8 * 1024 * 1024 // len(filler)) + b"]"
            send_list(conn, body)
        except OSError:
            try:
                conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
        conn.close()
        return
    if MISCHIEF in ("chatter", "deep-reply"):
        misbehaving_page(conn, head)
        return
    upstream = socket.create_connection(("127.0.0.1", private_port))
    # Passed on as it comes: a message that arrives in two reads must not wait for Chromium's
    # delayed acknowledgement of the first (Nagle), a stall the app's own endpoint does not add.
    upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    upstream.sendall(head)
    threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
    if MISCHIEF == "slow":
        delayed_pump(conn, upstream, SLOW_DELAY)
    else:
        record_sent(len(head) + pump(conn, upstream))


def serve(listener, private_port, public_port):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(conn, private_port, public_port), daemon=True).start()


def listen(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    return listener


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--serve":
        serve(listen(int(sys.argv[3])), int(sys.argv[2]), int(sys.argv[3]))
        return
    record_start(sys.argv[1:])
    port = None
    for arg in sys.argv[1:]:
        if arg.startswith("--remote-debugging-port="):
            port = int(arg.split("=", 1)[1])
    children = []
    profile = None

    def stop(*_):
        for child in children:
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except OSError:
                pass
            child.wait()
        if profile:
            shutil.rmtree(profile, ignore_errors=True)
        os._exit(0)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, stop)
    if port is None:
        while True:
            signal.pause()
    profile = tempfile.mkdtemp(prefix="tessaly-app-profile-")
    parent = os.getpid()
    private_port = start_chromium(profile, children)
    wait_for_page(private_port)
    if OWNER in ("foreign", "namesake"):
        script = os.path.abspath(__file__)
        if OWNER == "namesake":
            # A program elsewhere that only shares the executable's name (a script run directly, so
            # its process name is its file name).
            folder = os.path.join(profile, "namesake")
            os.mkdir(folder)
            program = [os.path.join(folder, os.path.basename(script))]
            shutil.copyfile(script, program[0])
            os.chmod(program[0], 0o755)
        else:
            program = ["/usr/bin/python3", script]  # named python3
        # The helper listens in the app's place.
        helper = subprocess.Popen(program + ["--serve", str(private_port), str(port)], start_new_session=True,
                                  preexec_fn=lambda: die_with_parent(parent))
        children.append(helper)
        while True:
            signal.pause()
    listener = listen(port)
    if OWNER == "shared":
        holder = subprocess.Popen(["/bin/sleep", "3600"], pass_fds=(listener.fileno(),), start_new_session=True,
                                  preexec_fn=lambda: die_with_parent(parent))
        children.append(holder)
    serve(listener, private_port, port)


main()
