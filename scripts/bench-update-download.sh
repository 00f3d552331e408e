#!/usr/bin/env bash
# Benchmark: the self-update download of a 256 MiB package (exactly the size limit), signed by
# minisign with the release tooling's trusted comment and served over loopback HTTPS, through
# `tessaly-driver --session`; once with "Content-Length" and once chunked without it. The anchor,
# on the same package from the same server: `curl` fetching it to a file, then `minisign -V`
# checking it. Runs alternate between the two (which goes first alternates too); each figure is a
# median. Reports the ratio of the wall times (target: at most 1.3) and each process's own peak
# resident memory (wait4): the driver's peak must stay within the anchor's (the larger of curl's
# and minisign's) plus 64 MiB, whatever the package's size. Exits 1 when a target is missed.
#   bash scripts/bench-update-download.sh [build-dir] [rounds]
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
DRIVER="$BUILD/tests/tools/tessaly-driver"
[ -x "$DRIVER" ] || { echo "no driver at $DRIVER (build the tests first)" >&2; exit 2; }
for tool in curl minisign openssl python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 2; }
done
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=BenchCA 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile san.ext 2>/dev/null
minisign -G -W -f -p key.pub -s key.sec >/dev/null
head -c 268435456 /dev/urandom > pkg.zip
minisign -S -s key.sec -m pkg.zip -x pkg.zip.minisig -t "version:99.0.0" >/dev/null

python3 - "$DRIVER" "${2:-3}" <<'PY'
import base64, http.server, json, os, ssl, statistics, subprocess, sys, threading, time
driver = sys.argv[1]
ROUNDS = max(1, int(sys.argv[2]))
SIZE = os.path.getsize("pkg.zip")
SIGNATURE = base64.b64encode(open("pkg.zip.minisig", "rb").read()).decode()

class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        if self.path.startswith("/latest"):
            body = json.dumps({"version": "99.0.0", "notes": "bench", "pub_date": "2026-12-01T00:00:00Z",
                               "platforms": {"linux-x86_64": {
                                   "url": f"https://127.0.0.1:{port}/{'chunked' if 'chunked' in self.path else 'pkg'}.zip",
                                   "signature": SIGNATURE}}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/chunked.zip":
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            with open("pkg.zip", "rb") as f:
                while chunk := f.read(256 * 1024):
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.write(b"0\r\n\r\n")
        else:
            super().do_GET()

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain("server.pem", "server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]

def waited(proc):
    """Waits for `proc`; its wall-clock end and its own peak resident memory in bytes."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic(), usage.ru_maxrss * 1024

def driver_run(manifest):
    os.makedirs("home", exist_ok=True)
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.abspath("home"), "LANG": "C.UTF-8",
           "TESSALY_TEST_UPDATE_ENDPOINT": f"https://127.0.0.1:{port}/{manifest}",
           "TESSALY_TEST_UPDATE_PUBKEY": base64.b64encode(open("key.pub", "rb").read()).decode(),
           "TESSALY_TEST_UPDATE_CHANNEL": "internal-test",
           "TESSALY_TEST_UPDATE_CA_FILE": os.path.abspath("ca.pem")}
    proc = subprocess.Popen([driver, "--session"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    proc.stdin.write("check_for_assistant_update\n")
    proc.stdin.flush()
    start = result = None
    for line in proc.stdout:
        record = json.loads(line)
        if record.get("command") == "check_for_assistant_update":
            start = time.monotonic()
            proc.stdin.write("download_assistant_update\n")
            proc.stdin.close()
        elif record.get("command") == "download_assistant_update":
            done = time.monotonic()
            result = record["value"]["phase"] if record.get("ok") else record["error"]["technical"]["detail"]
    _, peak = waited(proc)
    return (done - start) * 1000, peak, result

def reference_run(name):
    start = time.monotonic()
    curl = subprocess.Popen(["curl", "-sS", "--fail", "--cacert", "ca.pem", "-o", "fetched.zip",
                             f"https://127.0.0.1:{port}/{name}"])
    fetched, curl_peak = waited(curl)
    check = subprocess.Popen(["minisign", "-V", "-q", "-p", "key.pub", "-m", "fetched.zip", "-x", "pkg.zip.minisig"])
    done, minisign_peak = waited(check)
    ok = curl.returncode == 0 and check.returncode == 0
    os.remove("fetched.zip")
    return (fetched - start) * 1000, (done - fetched) * 1000, curl_peak, minisign_peak, ok

MIB = 1024 * 1024
TIME_TARGET = 1.3
MEMORY_MARGIN = 64 * MIB
median = statistics.median
print(f"package: {SIZE} bytes (the limit), signed with the trusted comment version:99.0.0; {ROUNDS} rounds")
met = True
for label, manifest, name in (("with length", "latest.json", "pkg.zip"), ("without length", "latest-chunked.json", "chunked.zip")):
    ours_ms, ours_peak, anchor_ms, anchor_peak, results = [], [], [], [], set()
    for round in range(ROUNDS):
        def ours():
            ms, peak, result = driver_run(manifest)
            ours_ms.append(ms)
            ours_peak.append(peak)
            results.add(result)
        def anchor():
            curl_ms, check_ms, curl_peak, check_peak, ok = reference_run(name)
            if not ok:
                sys.exit("the anchor failed: curl or minisign -V")
            anchor_ms.append(curl_ms + check_ms)
            anchor_peak.append(max(curl_peak, check_peak))
        for step in ((ours, anchor) if round % 2 == 0 else (anchor, ours)):
            step()
    time_ratio = median(ours_ms) / median(anchor_ms)
    allowed = median(anchor_peak) + MEMORY_MARGIN
    time_met = time_ratio <= TIME_TARGET
    memory_met = median(ours_peak) <= allowed
    met = met and time_met and memory_met and results == {"ready_to_install"}
    print(f"{label}: tessaly-driver {median(ours_ms):.0f} ms, peak {median(ours_peak) / MIB:.0f} MiB "
          f"({', '.join(sorted(results))}); curl + minisign -V {median(anchor_ms):.0f} ms, "
          f"peak {median(anchor_peak) / MIB:.0f} MiB")
    print(f"{label}: time ratio {time_ratio:.2f} (target at most {TIME_TARGET}: {'met' if time_met else 'NOT met'}); "
          f"peak {median(ours_peak) / MIB:.0f} MiB against at most {allowed / MIB:.0f} MiB = the anchor's + "
          f"{MEMORY_MARGIN // MIB} MiB, {median(ours_peak) / SIZE:.2f}x the package "
          f"({'met' if memory_met else 'NOT met'})")
server.shutdown()
sys.exit(0 if met else 1)
PY
