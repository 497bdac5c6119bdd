#!/usr/bin/env bash
# The .deb as a user gets it: built with CPack from this build, its contents in the standard
# layout, its desktop file and metainfo valid, then (as root, on a machine without Vellumly
# installed) installed with dpkg, run, and removed, leaving nothing behind.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build="$1"
app_id=com.tolemlabs.vellumly
work="$(mktemp -d)"
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then dpkg_locked -r vellumly >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Another install on the machine holds dpkg's lock for a while: wait for it, within limits.
readonly lock_wait_seconds=300
dpkg_locked() {
  local deadline=$((SECONDS + lock_wait_seconds)) out
  while :; do
    if out="$(dpkg "$@" 2>&1)"; then printf '%s\n' "$out"; return 0; fi
    if ! grep -q "lock" <<<"$out" || [ "$SECONDS" -ge "$deadline" ]; then printf '%s\n' "$out" >&2; return 1; fi
    sleep 2
  done
}

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/out/vellumly_*.deb)"
[ -f "$deb" ] || fail "no .deb was built"

# Contents: the standard layout.
dpkg-deb --contents "$deb" | awk '{ print $6 ($7 == "->" ? " -> " $8 : "") }' | sed 's|^\./|/|' >"$work/contents"
expect() { grep -qxF -- "$1" "$work/contents" || fail "the package lacks $1"; }
expect "/usr/bin/vellumly -> ../lib/vellumly/vellumly"
expect "/usr/lib/vellumly/vellumly"
expect "/usr/lib/vellumly/vellumly-window.so"
expect "/usr/lib/vellumly/binaries/vellum-convert/vellum-convert"
expect "/usr/lib/vellumly/resources -> ../../share/vellumly/resources"
expect "/usr/share/vellumly/resources/engine-catalog.json"
expect "/usr/share/vellumly/resources/voice-catalog.json"
expect "/usr/share/applications/$app_id.desktop"
expect "/usr/share/metainfo/$app_id.metainfo.xml"
expect "/usr/share/icons/hicolor/scalable/apps/$app_id.svg"
for size in 16 24 32 48 64 128 256 512; do expect "/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"; done
expect "/usr/share/doc/vellumly/LICENSE"
expect "/usr/share/doc/vellumly/THIRD_PARTY_LICENSES.md"
if grep -v '^/usr/' "$work/contents" | grep -qv '^/$'; then fail "files outside /usr: $(grep -v '^/usr/' "$work/contents" | head -3)"; fi

# The desktop file and the metainfo, as the desktop and the software centres read them.
dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/$app_id.desktop" || fail "desktop-file-validate"
grep -qx "MimeType=text/markdown;" "$work/root/usr/share/applications/$app_id.desktop" || fail "no Markdown association"
appstreamcli validate --no-net --pedantic "$work/root/usr/share/metainfo/$app_id.metainfo.xml" || fail "appstreamcli validate"
for size in 16 256; do
  file "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png" | grep -q "$size x $size" || fail "the ${size}px icon"
done
# The unpacked program finds its resources through the links and reports its version.
[ -f "$work/root/usr/lib/vellumly/resources/engine-catalog.json" ] || fail "resources are not reachable from the program"
version="$(ASAN_OPTIONS=detect_leaks=0 "$work/root/usr/bin/vellumly" --version)"
[ "$version" = "Vellumly $(dpkg-deb --field "$deb" Version)" ] || fail "--version said: $version"

# Installing needs root and a machine where no Vellumly is installed: never replace a real one.
if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the install and removal part is skipped"
  exit 0
fi
if dpkg-query -W -f='${Status}' vellumly 2>/dev/null | grep -q installed || [ -e /usr/bin/vellumly ]; then
  echo "Vellumly is already installed here: the install and removal part is skipped"
  exit 0
fi
installed=1
dpkg_locked -i "$deb" >/dev/null || fail "dpkg -i"
version="$(HOME="$work/home" ASAN_OPTIONS=detect_leaks=0 vellumly --version)"
[ "$version" = "Vellumly $(dpkg-deb --field "$deb" Version)" ] || fail "the installed vellumly --version said: $version"
[ "$(command -v vellumly)" = /usr/bin/vellumly ] || fail "vellumly is not on the PATH"
dpkg_locked -r vellumly >/dev/null || fail "dpkg -r"
installed=0
# Nothing of the package is left (folders shared with other packages may stay).
while read -r entry; do
  path="${entry%% -> *}"
  [ "$path" = / ] && continue
  if [ -L "$path" ] || [ -f "$path" ]; then fail "left after removal: $path"; fi
done <"$work/contents"
for dir in /usr/lib/vellumly /usr/share/vellumly /usr/share/doc/vellumly; do
  [ ! -e "$dir" ] || fail "left after removal: $dir"
done
echo "ok"
