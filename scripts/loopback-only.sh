#!/usr/bin/env bash
# Runs a command in a network namespace of its own that has only loopback (brought up), so that an
# address outside this machine fails at once and visibly: no route, and every DNS look-up fails.
# Needs root (CI runs as root); where no namespace can be made, it says so and runs the command here.
# Everything the command talks to must run inside it too. TESSALY_LOOPBACK_ONLY tells a nested call
# that this is done ("inside" or "unavailable").
#   scripts/loopback-only.sh COMMAND [ARGUMENTS...]
set -euo pipefail
export TESSALY_LOOPBACK_ONLY="${TESSALY_LOOPBACK_ONLY:-}"
if [[ "${1:-}" == --inside ]]; then
  shift
  # ip(8) is not on every machine; the interface flags are set directly (SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP).
  python3 - <<'PY'
import fcntl, socket, struct
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, struct.pack("16sH14x", b"lo", 0)))[1]
    fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))
PY
  TESSALY_LOOPBACK_ONLY=inside
  exec "$@"
fi
[[ $# -gt 0 ]] || { echo "usage: $0 COMMAND [ARGUMENTS...]" >&2; exit 2; }
if [[ -n "$TESSALY_LOOPBACK_ONLY" ]]; then exec "$@"; fi  # already inside, or already told
if unshare --net true 2>/dev/null; then
  exec unshare --net -- bash "$0" --inside "$@"
fi
echo "loopback-only: no network namespace here (it needs root and unshare), so $1 runs with this machine's network" >&2
TESSALY_LOOPBACK_ONLY=unavailable
exec "$@"
