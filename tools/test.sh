#!/bin/sh
# Sets up a fresh machine and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
sh tools/install_chromium.sh
python3 -m pip install --quiet '.[test]'
python3 -m pytest -q
# Sanitizer build of the suite, bounded fuzzing, thread checks.
sh tools/robustness.sh
