#!/usr/bin/env bash
# Checks that ./scripts/run.sh runs the daemon in the caller's directory:
# started from a fresh directory, the node's key file appears there and
# not in the checkout. The node runs in a network namespace of its own,
# where only loopback exists, and is stopped with SIGINT once it has
# logged its addresses. Needs root (for the namespace); skipped otherwise.
set -euo pipefail
checkout="$(cd "$(dirname "$0")/.." && pwd)"
if ! unshare -n true 2>/dev/null; then
  echo "check-run-dir: skipped, cannot create a network namespace (run as root)"
  exit 0
fi
where=$(mktemp -d)
trap 'rm -rf "$where"' EXIT
had_key_in_checkout=no
[[ -e $checkout/qiv-p2p.key ]] && had_key_in_checkout=yes

# unshare and sh exec into run.sh, which execs the daemon: one PID throughout.
(cd "$where" && exec unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$checkout/scripts/run.sh" \
  -port=18748 -bridge=18746) 2>"$where/log" &
pid=$!
for _ in $(seq 1200); do
  grep -q "P2P address " "$where/log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -INT "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?

fail() {
  echo "check-run-dir: $*" >&2
  sed 's/^/  | /' "$where/log" >&2
  exit 1
}
grep -q "P2P address " "$where/log" || fail "the node did not start"
((status == 0)) || fail "the node exited with status $status"
[[ -s $where/qiv-p2p.key ]] || fail "no key file in the caller's directory"
if [[ $had_key_in_checkout == no && -e $checkout/qiv-p2p.key ]]; then
  fail "a key file appeared in the checkout"
fi
echo "check-run-dir: the key file went to the caller's directory"
