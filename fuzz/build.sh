#!/bin/sh
# Builds the robustness binaries with clang:
#   fuzz/build.sh fuzz [BUILD_DIR]   fuzz_open, fuzz_event (libFuzzer, ASan, UBSan)
#   fuzz/build.sh tsan [BUILD_DIR]   tsan_filter (ThreadSanitizer)
# Extra cmake arguments may follow the build directory.
set -eu
mode=${1:-fuzz}
root=$(cd "$(dirname "$0")/.." && pwd)
out=${2:-$root/build/robust-$mode}
[ $# -ge 2 ] && shift 2 || shift $#
CXX=${CXX:-clang++-14}
cmake -S "$root/fuzz" -B "$out" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER="$CXX" \
    -DTAVIK_FUZZ_MODE="$mode" "$@" >/dev/null
cmake --build "$out" -j2
