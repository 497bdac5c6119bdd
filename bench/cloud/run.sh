#!/bin/sh
# The cloud chat stream: the stand-in provider streams a 10,000-event answer to a page over the
# door (chat_stream_cloud and its channel), against curl -N reading the same stream in the same
# run. The key vault needs a Secret Service, so the run has a session bus and a keyring of its own.
# Usage: bench/cloud/run.sh [rounds]        (BUILD=dir for another build folder)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-"$root/build/release"}
rounds=${1:-5}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
fi
cmake --build "$build" --target vellumly fake-cloud
keyring=$(mktemp -d)
trap 'rm -rf "$keyring"' EXIT
export VELLUMLY_BIN="$build/vellumly" FAKE_CLOUD_BIN="$build/fake-cloud" ROUNDS="$rounds" KEYRING_HOME="$keyring" ROOT="$root"
dbus-run-session -- sh -c '
  HOME="$KEYRING_HOME" XDG_DATA_HOME="$KEYRING_HOME" XDG_RUNTIME_DIR="$KEYRING_HOME" \
    sh -c "printf bench-password | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null"
  node "$ROOT/bench/cloud/stream.mjs" --rounds "$ROUNDS"'
