#!/bin/sh
# Sets up a fresh machine and runs every test, all from the virtual
# environment .venv in the repository:
#   1. the README's install command, word for word (system packages,
#      .venv with the package built once, the demo), and Debian's chromium
#      for the viewer's browser tests;
#   2. the test extras (pyproject.toml) into the same .venv, then the
#      pytest suite;
#   3. the robustness checks (sanitizers, bounded fuzzing, thread checks),
#      which install clang/LLVM 14 when missing.
set -eu
cd "$(dirname "$0")/.."
install=$(sed -n 's/^\(sh tools\/setup\.sh && python3 -m venv .*\)$/\1/p' README.md)
if [ -z "$install" ]; then
    echo "test.sh: the README's install command was not found" >&2
    exit 1
fi
echo "test.sh: $install"
sh -c "$install" >/dev/null
sh tools/install_chromium.sh
.venv/bin/tavik info tavik-demo/demo.pml --format json >/dev/null

# The tests import the package from .venv; the suite and the robustness
# script run its python (python3 is found in .venv/bin first).
PATH="$(pwd)/.venv/bin:$PATH"
export PATH
# The test extras alone: the package itself is already built and installed.
extras=$(python3 -c 'import tomllib; print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["test"]))')
# shellcheck disable=SC2086
python3 -m pip install --quiet $extras
python3 -m pytest -q
sh tools/robustness.sh
