#!/usr/bin/env bash
# Builds the fuzz targets with clang and replays each over its seed corpus, then a short run of
# seeded mutations: a check that the harness builds and the corpus stays clean, not a campaign.
#   replay.sh <source dir> <build dir> <clang> <clang++>
set -euo pipefail
src="$1" build="$2" cc="$3" cxx="$4"
if [ ! -f "$build/CMakeCache.txt" ]; then
    CC="$cc" CXX="$cxx" cmake -S "$src" -B "$build" -G Ninja -DKELVANE_FUZZ=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build.configure.log" 2>&1 \
        || { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --parallel 2
shopt -s nullglob
ran=0
for exe in "$build"/tests/fuzz/fuzz_*; do
    [ -f "$exe" ] && [ -x "$exe" ] || continue
    name="$(basename "$exe")"; name="${name#fuzz_}"
    corpus="$src/tests/fuzz/corpus/$name"
    [ -d "$corpus" ] || { echo "no corpus for $name at $corpus"; exit 1; }
    echo "== $name: corpus replay"
    "$exe" -runs=0 -timeout=10 -artifact_prefix="$build/" "$corpus"
    echo "== $name: 20000 seeded mutations"
    # Mutations go to a scratch folder so the checked-in corpus is never written to.
    scratch="$(mktemp -d)"
    trap 'rm -rf "$scratch"' EXIT
    "$exe" -runs=20000 -seed=1 -timeout=10 -max_len=4096 -artifact_prefix="$build/" "$scratch" "$corpus"
    rm -rf "$scratch"; trap - EXIT
    ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "no fuzz targets were built"; exit 1; }
echo "replayed $ran fuzz target(s)"
