#!/bin/sh
# Runs every tavik command as a user of a plain install runs it:
#   sh tools/plain_check.sh [WHEEL]
# makes the virtual environment build/plain/venv afresh with the package
# (WHEEL, or a wheel built here) and its dependencies, and nothing else (no
# test extras), then runs tools/plain_check.py with its python. tools/test.sh
# hands it the very build the README's install command put into .venv.
set -eu
wheel=""
if [ $# -ge 1 ]; then
    case $1 in
        /*) wheel=$1 ;;
        *) wheel="$(pwd)/$1" ;;
    esac
fi
cd "$(dirname "$0")/.."
python=python3
[ -x .venv/bin/python ] && python=.venv/bin/python
if [ -z "$wheel" ]; then
    echo "plain_check: building a wheel into build/plain"
    rm -rf build/plain/wheel
    "$python" -m pip wheel --quiet --no-deps --wheel-dir build/plain/wheel .
    wheel=$(ls build/plain/wheel/tavik-*.whl)
fi
echo "plain_check: installing $(basename "$wheel") and its dependencies into build/plain/venv"
python3 -m venv --clear build/plain/venv
build/plain/venv/bin/python -m pip install --quiet --disable-pip-version-check "$wheel"
echo "plain_check: every command, on the demo log and a real capture"
exec build/plain/venv/bin/python tools/plain_check.py
