#!/bin/sh
# Runs the fuzz targets for longer than CI does, keeping the corpus between
# runs in a directory outside the repository.
#   sh tools/fuzz_long.sh [--dir DIR] [--seconds N] [--jobs J] [open] [event]
# DIR (default $HOME/.cache/tavik-fuzz) holds seeds/, corpus/<target>/ and
# findings/; N seconds per target (default 3600); J fuzzing processes per
# target (default 1). Targets run one after the other; each stops at its
# first finding, which is kept in DIR/findings.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
dir="${HOME:-/tmp}/.cache/tavik-fuzz"
seconds=3600
jobs=1
targets=""
while [ $# -gt 0 ]; do
    case "$1" in
        --dir) dir=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        open|event) targets="$targets $1"; shift ;;
        *) echo "usage: $0 [--dir DIR] [--seconds N] [--jobs J] [open] [event]" >&2; exit 2 ;;
    esac
done
[ -n "$targets" ] || targets="open event"
case "$(cd "$(dirname "$dir")" 2>/dev/null && pwd)/" in
    "$root"/*) echo "fuzz_long: keep the corpus outside the repository ($dir)" >&2; exit 2 ;;
esac

export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
out="$root/build/robust-fuzz"
sh fuzz/build.sh fuzz "$out"
mkdir -p "$dir/findings"
real_dir="$root/../shared/data/real"
real=""
[ -d "$real_dir" ] && real=$(find "$real_dir" -maxdepth 1 -iname '*.pml' | sort)
rm -rf "$dir/seeds"
# shellcheck disable=SC2086
python3 fuzz/make_seeds.py "$dir/seeds" $real

status=0
for t in $targets; do
    case $t in open) len=65536 ;; event) len=4096 ;; esac
    mkdir -p "$dir/corpus/$t"
    log="$dir/fuzz_$t.log"
    echo "fuzz_long: fuzz_$t for ${seconds}s with $jobs job(s); log $log"
    set -- -max_total_time="$seconds" -max_len=$len -rss_limit_mb=2048 -timeout=20 \
        -print_final_stats=1 -artifact_prefix="$dir/findings/$t-"
    [ "$jobs" -gt 1 ] && set -- "$@" -fork="$jobs"
    if "$out/fuzz_$t" "$@" "$dir/corpus/$t" "$dir/seeds/$t" >"$log" 2>&1; then
        :
    else
        status=1
        echo "fuzz_long: fuzz_$t found a problem; see $log and $dir/findings" >&2
    fi
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tail -3 || true
    echo "fuzz_long: corpus of fuzz_$t: $(find "$dir/corpus/$t" -type f | wc -l) inputs"
done
exit $status
