#!/usr/bin/env bash
# First sync and no-change sync of a large folder against restic and b3sum.
#
#   bench/sync/sync.sh [notes] [big_files]     (default 10000 notes, eight 64 MiB random files)
#
# The folder: the 10,000-note library of bench/library/generate.mjs plus the random files. Ours:
# vellumly-sync-run (release build) against tests/standins/fake-sync-service --data DIR on 127.0.0.1.
# The peer: restic backup of the same folder into a fresh local repository, compression off.
# A no-change sync hashes every file by design, so b3sum over every file is its floor.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
notes=${1:-10000}
big=${2:-8}
build=${BUILD:-"$root/build/release"}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" -j 3 --target vellumly-sync-run >/dev/null
work=$(mktemp -d "$build/sync-bench.XXXXXX")
service_pid=""
cleanup() {
  exec 3>&- || true
  [ -n "$service_pid" ] && wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

folder="$work/Notes"
node "$root/bench/library/generate.mjs" --out "$folder" --notes "$notes" >/dev/null
for i in $(seq 1 "$big"); do head -c $((64 << 20)) /dev/urandom >"$folder/random-$i.bin"; done
files=$(find "$folder" -type f | wc -l)
bytes=$(du -sb "$folder" | cut -f1)

# The stand-in ends when its standard input closes: this script holds the writing end of a pipe.
mkfifo "$work/in" "$work/ready"
node "$root/tests/standins/fake-sync-service/main.mjs" --port 0 --data "$work/data" <"$work/in" >"$work/ready" &
service_pid=$!
exec 3>"$work/in"
read -r _ port _ _ <"$work/ready"

account=$(cat /proc/sys/kernel/random/uuid)
root_id=$(cat /proc/sys/kernel/random/uuid)
printf '{"root_id":"%s","account_id":"%s"}' "$root_id" "$account" >"$folder/.vellumly-root"
cat >"$work/sync-vault.json" <<JSON
[{"rootId": "$root_id", "displayName": "Notes", "localPath": "$folder", "enabled": true,
  "hydrated": true, "removed": false, "version": 1, "accountId": "$account"}]
JSON
# A version-1 key bundle is the key and the signing seed sealed under that same key.
/usr/bin/python3 - "$work/secrets.json" <<'PY'
import base64, json, os, sys
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as seal
kek, nonce = os.urandom(32), os.urandom(24)
bundle = b"\x01" + nonce + seal(os.urandom(64), b"vellumly/bundle/v1", nonce, kek)
json.dump({"kek": base64.b64encode(kek).decode(), "bundle": base64.b64encode(bundle).decode(), "token": "bench"},
          open(sys.argv[1], "w"))
PY
chmod 600 "$work/secrets.json"

sync_once() {
  "$build/vellumly-sync-run" --store "$work/store" --roots "$work/sync-vault.json" --home "$work/home" \
    --url "http://127.0.0.1:$port" --account "$account" --secrets "$work/secrets.json"
}
now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc; }

sync
t0=$(now); first=$(sync_once); t1=$(now)
case "$first" in *'"kind":"success"'*) ;; *) echo "first sync failed: $first" >&2; exit 1 ;; esac
t2=$(now); again=$(sync_once); t3=$(now)
case "$again" in *'"uploaded":0,"downloaded":0'*) ;; *) echo "no-change sync did work: $again" >&2; exit 1 ;; esac

export RESTIC_PASSWORD=bench RESTIC_REPOSITORY="$work/restic"
restic init -q >/dev/null
sync
t4=$(now); restic backup -q --compression off "$folder" >/dev/null; t5=$(now)
t6=$(now); restic backup -q --compression off "$folder" >/dev/null; t7=$(now)
t8=$(now); find "$folder" -type f -print0 | xargs -0 b3sum >/dev/null; t9=$(now)

ours_first=$(seconds "$t0" "$t1"); ours_again=$(seconds "$t2" "$t3")
restic_first=$(seconds "$t4" "$t5"); restic_again=$(seconds "$t6" "$t7"); b3=$(seconds "$t8" "$t9")
echo "folder: $files files, $bytes bytes"
printf 'first sync:     %.2f s   restic backup: %.2f s   ratio %.2f (goal <= 1.5)\n' \
  "$ours_first" "$restic_first" "$(echo "$ours_first / $restic_first" | bc -l)"
printf 'no-change sync: %.2f s   b3sum: %.2f s   ratio %.2f (goal <= 1.5); restic second backup %.2f s\n' \
  "$ours_again" "$b3" "$(echo "$ours_again / $b3" | bc -l)" "$restic_again"
