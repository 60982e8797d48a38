#!/bin/sh
# Sets up a fresh machine and runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
# The viewer's browser tests drive the system's chromium through Playwright.
if ! command -v chromium >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y -q chromium >/dev/null 2>&1 ||
    { $SUDO apt-get update -q >/dev/null && $SUDO apt-get install -y -q chromium >/dev/null; }
fi
python3 -m pip install --quiet '.[test]'
python3 -m pytest -q
# Sanitizer build of the suite, bounded fuzzing, thread checks.
sh tools/robustness.sh
