#!/usr/bin/env bash
# A device's first sync of a folder of small notes, and a second device's first download of it,
# against restic in the same run: `restic backup` into a fresh local repository and
# `restic restore` of that snapshot into an empty folder. Then the flushes each side costs per
# file, counted with strace in a round of its own (strace slows what it watches).
#
#   bench/sync/first-sync.sh [notes] [rounds]     (default 2000 notes, 3 rounds)
#
# Ours: vellumly-sync-run (release build) against tests/standins/fake-sync-service on 127.0.0.1, a fresh
# account (ledger) per round. Goals: first sync <= 5x restic backup, first download <= 5x
# restic restore. The work folder lies beside the build, on a disk, where a flush costs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
notes=${1:-2000}
rounds=${2:-3}
build=${BUILD:-"$root/build/release"}
# SYNC_RUN names a program already built (another build type, for a quick look); the figures
# for the README come from the release build.
sync_run_program=${SYNC_RUN:-"$build/vellumly-sync-run"}
if [ -z "${SYNC_RUN:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
  fi
  cmake --build "$build" -j 3 --target vellumly-sync-run >/dev/null
fi
mkdir -p "$build"
work=$(mktemp -d "$build/first-sync-bench.XXXXXX")
service_pid=""
cleanup() {
  exec 3>&- || true
  [ -n "$service_pid" ] && wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

folder="$work/Notes"
node "$root/bench/library/generate.mjs" --out "$folder" --notes "$notes" >/dev/null
# Dot-named files and folders are never synced (the walker skips them): they are not counted.
files=$(find "$folder" -type f -not -path '*/.*' | wc -l)

# The stand-in ends when its standard input closes: this script holds the writing end of a pipe.
mkfifo "$work/in" "$work/ready"
node "$root/tests/standins/fake-sync-service/main.mjs" --port 0 <"$work/in" >"$work/ready" &
service_pid=$!
exec 3>"$work/in"
read -r _ port _ _ <"$work/ready"

now() { date +%s.%N; }
seconds() { echo "$2 - $1" | bc; }

# One device of an account: its store, its root list naming `dir` as the root, the root's marker.
device() {  # name dir account root_id
  local d="$work/$1"
  mkdir -p "$d" "$2"
  printf '{"root_id":"%s","account_id":"%s"}' "$4" "$3" >"$2/.vellumly-root"
  cat >"$d/sync-vault.json" <<JSON
[{"rootId": "$4", "displayName": "Notes", "localPath": "$2", "enabled": true,
  "hydrated": true, "removed": false, "version": 1, "accountId": "$3"}]
JSON
}
# A version-1 key bundle is the key and the signing seed sealed under that same key; each round
# draws a token of its own, which the stand-in takes as a ledger of its own.
secrets() {  # file
  /usr/bin/python3 - "$1" <<'PY'
import base64, json, os, sys, uuid
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as seal
kek, nonce = os.urandom(32), os.urandom(24)
bundle = b"\x01" + nonce + seal(os.urandom(64), b"vellumly/bundle/v1", nonce, kek)
json.dump({"kek": base64.b64encode(kek).decode(), "bundle": base64.b64encode(bundle).decode(),
           "token": "bench-" + str(uuid.uuid4())}, open(sys.argv[1], "w"))
PY
  chmod 600 "$1"
}
sync_run() {  # name account [prefix command...]
  local name=$1 account=$2
  shift 2
  "$@" "$sync_run_program" --store "$work/$name/store" --roots "$work/$name/sync-vault.json" \
    --home "$work/$name/home" --url "http://127.0.0.1:$port" --account "$account" --secrets "$work/secrets.json"
}
expect_success() {  # what outcome
  case "$2" in *'"kind":"success"'*) ;; *) echo "$1 failed: $2" >&2; exit 1 ;; esac
}
# A fresh pair of devices and ledger: the sender's root is a copy of the notes (the marker and
# the engine's own folders must not land in the notes restic reads).
fresh_pair() {
  rm -rf "$work/A" "$work/B" "$work/a-root" "$work/b-root" "$work/restic" "$work/restored"
  account=$(cat /proc/sys/kernel/random/uuid)
  root_id=$(cat /proc/sys/kernel/random/uuid)
  cp -r "$folder" "$work/a-root"
  device A "$work/a-root" "$account" "$root_id"
  device B "$work/b-root" "$account" "$root_id"
  secrets "$work/secrets.json"
}

export RESTIC_PASSWORD=bench RESTIC_REPOSITORY="$work/restic"
best_ratio_up=""; best_ratio_down=""
for round in $(seq 1 "$rounds"); do
  fresh_pair
  sync
  t0=$(now); up=$(sync_run A "$account"); t1=$(now)
  expect_success "first sync" "$up"
  t2=$(now); down=$(sync_run B "$account"); t3=$(now)
  expect_success "first download" "$down"
  got=$(find "$work/b-root" -type f -not -path '*/.*' | wc -l)
  [ "$got" -eq "$files" ] || { echo "first download placed $got of $files files" >&2; exit 1; }

  restic init -q >/dev/null
  sync
  t4=$(now); restic backup -q --compression off "$folder" >/dev/null; t5=$(now)
  t6=$(now); restic restore -q latest --target "$work/restored" >/dev/null; t7=$(now)

  up_s=$(seconds "$t0" "$t1"); down_s=$(seconds "$t2" "$t3")
  backup_s=$(seconds "$t4" "$t5"); restore_s=$(seconds "$t6" "$t7")
  printf 'round %d: first sync %.2f s, restic backup %.2f s, ratio %.2f; first download %.2f s, restic restore %.2f s, ratio %.2f\n' \
    "$round" "$up_s" "$backup_s" "$(echo "$up_s / $backup_s" | bc -l)" \
    "$down_s" "$restore_s" "$(echo "$down_s / $restore_s" | bc -l)"
done

# Flushes per file, in a round of their own under strace.
export ASAN_OPTIONS=detect_leaks=0  # a sanitizer build under strace (SYNC_RUN) cannot check leaks
count_flushes() {  # trace file: the number of fsync, fdatasync and syncfs calls
  awk '/fsync|fdatasync|syncfs/ && $0 !~ /total/ {n += $4} END {print n + 0}' "$1"
}
fresh_pair
sync_run A "$account" strace -f -c -e trace=fsync,fdatasync,syncfs -o "$work/up.trace" >/dev/null
sync_run B "$account" strace -f -c -e trace=fsync,fdatasync,syncfs -o "$work/down.trace" >/dev/null
restic init -q >/dev/null
strace -f -c -e trace=fsync,fdatasync,syncfs -o "$work/backup.trace" restic backup -q --compression off "$folder" >/dev/null
strace -f -c -e trace=fsync,fdatasync,syncfs -o "$work/restore.trace" restic restore -q latest --target "$work/restored" >/dev/null
printf 'flushes per file (%d files): first sync %.2f, first download %.2f; restic backup %.2f, restic restore %.2f\n' \
  "$files" \
  "$(echo "$(count_flushes "$work/up.trace") / $files" | bc -l)" "$(echo "$(count_flushes "$work/down.trace") / $files" | bc -l)" \
  "$(echo "$(count_flushes "$work/backup.trace") / $files" | bc -l)" "$(echo "$(count_flushes "$work/restore.trace") / $files" | bc -l)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
