#!/usr/bin/env bash
# Benchmark: the self-update check and download of a 256 MiB package (exactly the size limit), signed
# by minisign and served over loopback HTTPS, through `tessaly-driver --session`. Reports the wall
# time of check + download (and of the download alone) and the driver's peak resident memory.
#   bash scripts/bench-update-download.sh [build-dir]
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
DRIVER="$BUILD/tests/tools/tessaly-driver"
[ -x "$DRIVER" ] || { echo "no driver at $DRIVER (build the tests first)" >&2; exit 2; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=BenchCA 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' > san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 -extfile san.ext 2>/dev/null
minisign -G -W -f -p key.pub -s key.sec >/dev/null
head -c 268435456 /dev/urandom > pkg.zip
minisign -S -s key.sec -m pkg.zip -x pkg.zip.minisig -t bench >/dev/null

python3 - "$DRIVER" <<'PY'
import base64, http.server, json, os, resource, ssl, subprocess, sys, threading, time
driver = sys.argv[1]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain("server.pem", "server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]
manifest = {"version": "99.0.0", "notes": "bench", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {"linux-x86_64": {"url": f"https://127.0.0.1:{port}/pkg.zip",
                                          "signature": base64.b64encode(open("pkg.zip.minisig", "rb").read()).decode()}}}
json.dump(manifest, open("latest.json", "w"))
os.makedirs("home", exist_ok=True)
env = {"PATH": "/usr/bin:/bin", "HOME": os.path.abspath("home"), "LANG": "C.UTF-8",
       "TESSALY_TEST_UPDATE_ENDPOINT": f"https://127.0.0.1:{port}/latest.json",
       "TESSALY_TEST_UPDATE_PUBKEY": base64.b64encode(open("key.pub", "rb").read()).decode(),
       "TESSALY_TEST_UPDATE_CHANNEL": "internal-test",
       "TESSALY_TEST_UPDATE_CA_FILE": os.path.abspath("ca.pem")}
start = time.monotonic()
proc = subprocess.Popen([driver, "--session"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
proc.stdin.write("check_for_assistant_update\n")
proc.stdin.flush()
checked = download_start = None
for line in proc.stdout:
    record = json.loads(line)
    if record.get("command") == "check_for_assistant_update":
        checked = time.monotonic()
        download_start = checked
        proc.stdin.write("download_assistant_update\n")
        proc.stdin.close()
    elif record.get("command") == "download_assistant_update":
        done = time.monotonic()
        phase = record.get("value", {}).get("phase") if record.get("ok") else record.get("error")
proc.wait()
peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print(f"package: 268435456 bytes (the limit), result: {phase}")
print(f"check: {(checked - start) * 1000:.0f} ms, download + verification: {(done - download_start) * 1000:.0f} ms, "
      f"total: {(done - start) * 1000:.0f} ms")
print(f"driver peak resident memory: {peak_kib / 1024:.0f} MiB")
server.shutdown()
PY
