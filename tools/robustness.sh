#!/bin/sh
# Robustness checks, run after the normal suite:
#   asan  the module built with AddressSanitizer and UndefinedBehaviorSanitizer
#         (clang) runs the pytest suite but for the tests that drive the
#         command line or a browser command by command, including the close-during-
#         listing race and the truncated-log tests in their child processes
#         (checked to have run, not skipped);
#   fuzz  each fuzz target runs for a bounded time (both at once, one core
#         each), from seeds made afresh: synthetic logs, and the real captures
#         of ../shared/data/real when it exists;
#   tsan  the ThreadSanitizer check of concurrent filter calls, close() during
#         scans and the lazily built reverse name maps.
# Any finding fails the script. Usage:
#   sh tools/robustness.sh [--seconds N] [asan] [fuzz] [tsan]
# (all three steps and 60 seconds per fuzz target by default). Builds go to
# build/robust-*, inputs that crashed to build/robust-fuzz/findings/, the
# rest to a temporary directory that is removed at the end.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=60
steps=""
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        asan|fuzz|tsan) steps="$steps $1"; shift ;;
        *) echo "usage: $0 [--seconds N] [asan] [fuzz] [tsan]" >&2; exit 2 ;;
    esac
done
[ -n "$steps" ] || steps="asan fuzz tsan"

CXX=clang++-14
export CXX
llvm_bin=/usr/lib/llvm-14/bin
export ASAN_SYMBOLIZER_PATH="$llvm_bin/llvm-symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

started=$(date +%s)
say() { echo "robustness [$(( $(date +%s) - started ))s]: $*"; }

# -- tools --------------------------------------------------------------------
install_clang() {
    rt=$($CXX -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || true)
    if [ -f "$rt" ] && [ -x "$llvm_bin/llvm-symbolizer" ]; then return 0; fi
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    pkgs="clang-14 libclang-rt-14-dev llvm-14"
    $SUDO apt-get install -y -q $pkgs >/dev/null 2>&1 ||
        { $SUDO apt-get update -q >/dev/null && $SUDO apt-get install -y -q $pkgs >/dev/null; }
}
sh tools/setup.sh
install_clang
python3 -m pybind11 --cmakedir >/dev/null 2>&1 || python3 -m pip install --quiet pybind11
command -v cmake >/dev/null 2>&1 || python3 -m pip install --quiet cmake

work=$(mktemp -d "${TMPDIR:-/tmp}/tavik-robust.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# -- asan: the suite on a sanitized module --------------------------------------
run_asan() {
    out="$root/build/robust-asan"
    say "building the module with ASan and UBSan"
    cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER="$CXX" \
        -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" \
        -DTAVIK_EXTRA_FLAGS="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all -shared-libsan" \
        >/dev/null
    cmake --build "$out" -j2 >"$work/asan-build.log" 2>&1 || { cat "$work/asan-build.log"; exit 1; }
    # The interpreter is not instrumented: the runtime must be loaded first,
    # and leaks of the interpreter itself are not ours to report.
    rt=$($CXX -print-file-name=libclang_rt.asan-x86_64.so)
    where=$(LD_PRELOAD="$rt" ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$out:$root/src" \
        python3 -c 'import _tavik_core; print(_tavik_core.__file__)')
    case "$where" in
        "$out"/*) ;;
        *) echo "robustness: the suite would not use the sanitized module ($where)" >&2; exit 1 ;;
    esac
    say "running the suite on the sanitized module"
    # Tests that run code in a child process (the close-during-listing race,
    # truncated logs) pass this environment on, so the child runs on the
    # sanitized module too. The sanitizer's SIGBUS handler stays installed
    # (handle_sigbus): the module's handler, installed later, takes the faults
    # in its own mappings and passes every other SIGBUS on to it.
    # Left out: tests that drive the command line or a browser in child
    # processes, command by command. They make the module calls the API tests
    # make (the real captures through the command line stay in), and under the
    # sanitizer they would take most of the run's time.
    skip=""
    for f in test_cli.py test_cli_output.py test_cli_diff.py test_cli_event_summary.py test_cli_rules.py \
             test_many.py test_plain_install.py test_viewer_browser.py test_viewer_compare_browser.py test_dask.py; do
        skip="$skip --ignore=tests/$f"
    done
    # shellcheck disable=SC2086
    LD_PRELOAD="$rt" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" PYTHONPATH="$out:$root/src" \
        python3 -m pytest -q -p no:cacheprovider --junitxml="$work/asan-junit.xml" $skip
    # These must have run here, not been skipped.
    python3 - "$work/asan-junit.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET

cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
wanted = ("test_close_during_a_listing_leaves_the_listing_whole", "test_truncation_during_a_call",
          "test_call_after_truncation_raises")
ran = {w: 0 for w in wanted}
for case in cases:
    name = case.get("name", "")
    for w in wanted:
        if name.startswith(w):
            if case.find("skipped") is not None:
                sys.exit(f"robustness: {name} was skipped under ASan")
            ran[w] += 1
missing = [w for w, n in ran.items() if n == 0]
if missing:
    sys.exit(f"robustness: not run under ASan: {', '.join(missing)}")
print("robustness: under ASan ran " + ", ".join(f"{w} ({n})" for w, n in ran.items()))
PY
}

# -- fuzz: each target for a bounded time ----------------------------------------
run_fuzz() {
    out="$root/build/robust-fuzz"
    say "building the fuzz targets"
    sh fuzz/build.sh fuzz "$out" >"$work/fuzz-build.log" 2>&1 || { cat "$work/fuzz-build.log"; exit 1; }
    real_dir="$root/../shared/data/real"
    real=""
    [ -d "$real_dir" ] && real=$(find "$real_dir" -maxdepth 1 -iname '*.pml' | sort)
    # shellcheck disable=SC2086
    python3 fuzz/make_seeds.py "$work/seeds" $real
    mkdir -p "$out/findings"
    for t in open event; do
        mkdir -p "$work/corpus/$t"
        case $t in open) len=65536 ;; event) len=4096 ;; esac
        "$out/fuzz_$t" -max_total_time="$seconds" -max_len=$len -rss_limit_mb=2048 -timeout=20 \
            -print_final_stats=1 -artifact_prefix="$out/findings/$t-" \
            "$work/corpus/$t" "$work/seeds/$t" >"$work/fuzz_$t.log" 2>&1 &
        echo $! >"$work/fuzz_$t.pid"
    done
    say "fuzzing fuzz_open and fuzz_event for ${seconds}s each"
    failed=0
    for t in open event; do
        if ! wait "$(cat "$work/fuzz_$t.pid")"; then
            failed=1
            echo "robustness: fuzz_$t found a problem; its log ends:" >&2
            grep -v '^#' "$work/fuzz_$t.log" | tail -60 >&2
        fi
        done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$work/fuzz_$t.log" | tail -1 || true)
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz_$t.log")
        say "fuzz_$t: ${runs:-?} runs; ${done_line:-no summary}"
    done
    [ $failed -eq 0 ] || { echo "robustness: inputs kept in $out/findings" >&2; exit 1; }
}

# -- tsan: concurrent filter calls -----------------------------------------------
run_tsan() {
    out="$root/build/robust-tsan"
    say "building the thread check with TSan"
    sh fuzz/build.sh tsan "$out" >"$work/tsan-build.log" 2>&1 || { cat "$work/tsan-build.log"; exit 1; }
    [ -x "$out/tsan_filter" ] || { echo "robustness: tsan_filter was not built" >&2; exit 1; }
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" "$out/tsan_filter"
}

for step in $steps; do
    "run_$step"
done
say "all clean ($steps )"
