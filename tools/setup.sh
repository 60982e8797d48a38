#!/bin/sh
# Installs the system packages that building and installing tavik need:
# Python's venv and headers, a C++ compiler, CMake, PCRE2, Vectorscan and pkg-config, and
# Graphviz, which lays out the viewer's behaviour graph.
# Only missing packages are installed; when apt-get fails, its own messages
# are shown.
set -eu
packages="python3-venv python3-dev g++ cmake libpcre2-dev libvectorscan-dev pkg-config graphviz"
missing=""
for pkg in $packages; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $pkg"
done
[ -n "$missing" ] || exit 0
if ! command -v apt-get >/dev/null 2>&1; then
    echo "setup: install these packages (or your system's equivalents):$missing" >&2
    exit 1
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp "${TMPDIR:-/tmp}/tavik-setup.XXXXXX")
trap 'rm -f "$log"' EXIT
echo "setup: installing$missing"
# shellcheck disable=SC2086
if ! $SUDO apt-get install -y -q $missing >"$log" 2>&1; then
    # The package lists may be missing or stale: refresh them once and retry.
    # shellcheck disable=SC2086
    if ! { $SUDO apt-get update -q && $SUDO apt-get install -y -q $missing; } >"$log" 2>&1; then
        echo "setup: apt-get could not install$missing; its output:" >&2
        cat "$log" >&2
        exit 1
    fi
fi
