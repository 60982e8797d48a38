#!/bin/sh
# Sets up a fresh machine and runs every test:
#   1. the README's install command, word for word, one step at a time
#      (system packages, .venv with the package built once, the demo), and
#      Debian's chromium for the viewer's browser tests;
#   2. tools/plain_check.sh: every command in a second virtual environment
#      holding that same build and its dependencies only, as a plain
#      install has them;
#   3. the test extras (pyproject.toml) into .venv, then the pytest suite;
#   4. the robustness checks (sanitizers, bounded fuzzing, thread checks),
#      which install clang/LLVM 14 when missing.
set -eu
cd "$(dirname "$0")/.."
install=$(sed -n 's/^\(sh tools\/setup\.sh && python3 -m venv .*\)$/\1/p' README.md)
if [ -z "$install" ]; then
    echo "test.sh: the README's install command was not found" >&2
    exit 1
fi
echo "test.sh: the README's install command: $install"
# pip keeps the wheel it builds for .venv (PIP_NO_CLEAN) in a temporary folder of ours: the plain
# environment gets that very build.
rm -rf build/plain/tmp
mkdir -p build/plain/tmp
TMPDIR="$(pwd)/build/plain/tmp"
PIP_NO_CLEAN=1
export TMPDIR PIP_NO_CLEAN
rest=$install
while [ -n "$rest" ]; do
    step=${rest%% && *}
    case $rest in
        *" && "*) rest=${rest#* && } ;;
        *) rest="" ;;
    esac
    case $step in
        "sh tools/setup.sh") echo "test.sh: installing the system packages that are missing ($step)" ;;
        *" -m venv "*) echo "test.sh: making the virtual environment .venv ($step)" ;;
        *" pip install "*) echo "test.sh: building the package and installing it into .venv ($step)" ;;
        *) echo "test.sh: $step" ;;
    esac
    sh -c "$step" >/dev/null || { echo "test.sh: failed: $step" >&2; exit 1; }
done
unset TMPDIR PIP_NO_CLEAN
wheel=$(find build/plain/tmp -name 'tavik-*.whl' | head -n 1)
if [ -n "$wheel" ]; then
    rm -rf build/plain/wheel
    mkdir -p build/plain/wheel
    mv "$wheel" build/plain/wheel/
    wheel=build/plain/wheel/$(basename "$wheel")
fi
rm -rf build/plain/tmp
echo "test.sh: installing Debian's chromium when missing"
sh tools/install_chromium.sh
.venv/bin/tavik info tavik-demo/demo.pml --format json >/dev/null

# Without a kept wheel (another pip), plain_check.sh builds one.
# shellcheck disable=SC2086
sh tools/plain_check.sh $wheel

# The tests import the package from .venv; the suite and the robustness
# script run its python (python3 is found in .venv/bin first).
PATH="$(pwd)/.venv/bin:$PATH"
export PATH
# The test extras alone: the package itself is already built and installed.
extras=$(python3 -c 'import tomllib; print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))')
echo "test.sh: installing the test extras into .venv: $extras"
# shellcheck disable=SC2086
python3 -m pip install --quiet $extras
echo "test.sh: the pytest suite"
python3 -m pytest -q
echo "test.sh: the robustness checks (tools/robustness.sh)"
sh tools/robustness.sh
