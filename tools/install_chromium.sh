#!/bin/sh
# Installs Debian's chromium when missing: the viewer's browser tests drive it through Playwright.
set -eu
command -v chromium >/dev/null 2>&1 && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp "${TMPDIR:-/tmp}/tavik-chromium.XXXXXX")
trap 'rm -f "$log"' EXIT
echo "install_chromium: installing chromium"
if ! $SUDO apt-get install -y -q chromium >"$log" 2>&1; then
    if ! { $SUDO apt-get update -q && $SUDO apt-get install -y -q chromium; } >"$log" 2>&1; then
        echo "install_chromium: apt-get could not install chromium; its output:" >&2
        cat "$log" >&2
        exit 1
    fi
fi
