#!/usr/bin/env bash
# Installs the Debian packages the agent is built and tested with, when they are missing.
# --package: also what building and checking the Debian package needs.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-serialport-dev
  qt6-httpserver-dev qt6-websockets-dev   # the status server; its CMake files need WebSockets too
  zlib1g-dev libcurl4-openssl-dev libssl-dev libsimpleini-dev libsystemd-dev
  libcrypt-dev                            # the status server's password hashes
  python3 python3-aiosmtpd python3-prometheus-client prometheus util-linux systemd
  strace                                  # the accounting test records the agent's system calls
  openssl curl                            # the HTTPS tests make a certificate and fetch through the login
  logrotate                               # the install test checks the accounting file's rotation
  dovecot-imapd                           # the IMAP mailboxes' tests and the demo run a Dovecot of their own
  ser2net                                 # the exchange behind a serial device server: tests, benchmark, demo
  xvfb xauth
  chromium chromium-driver python3-selenium   # the console page in a real browser
  clang libclang-rt-14-dev
)
if [ "${1:-}" = "--package" ]; then
  packages+=(debhelper dpkg-dev fakeroot lintian)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
