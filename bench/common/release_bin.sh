# Sourced by the benchmark scripts: builds the release program unless VELLUMLY_BIN names one,
# and exports VELLUMLY_BIN. Needs $root, the repository's folder.
if [ -z "${VELLUMLY_BIN:-}" ]; then
  build="$root/build/release"
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLUMLY_TESTS=OFF
  fi
  cmake --build "$build" --target vellumly
  VELLUMLY_BIN="$build/vellumly"
fi
export VELLUMLY_BIN
