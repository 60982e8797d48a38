#!/bin/sh
# Installs the system packages the build needs (PCRE2 and pkg-config).
set -eu
if pkg-config --exists libpcre2-8 2>/dev/null; then exit 0; fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -q libpcre2-dev pkg-config >/dev/null 2>&1 ||
  { $SUDO apt-get update -q >/dev/null && $SUDO apt-get install -y -q libpcre2-dev pkg-config >/dev/null; }
