#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in the normal build and in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, where the fault soak (label
# soak, about two minutes) runs too; then each libFuzzer target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

scripts/build.sh build -DORVEX_WERROR=ON
ctest --test-dir build --output-on-failure -j2 -LE soak

scripts/build.sh build-asan -DORVEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
ctest --test-dir build-asan --output-on-failure -j2

# Each fuzz target for 30 s on its seeds, the reproducers of past findings among them;
# any finding fails the run.
scripts/fuzz.sh all 30

# The Windows build's tests under Wine, when its cross toolchain has been built (by
# scripts/windows.sh, once, into a cache outside the tree).
windows_cache=${ORVEX_WINDOWS_CACHE:-/var/cache/orvex-windows}
if [ -f "$windows_cache/prefix/.curl" ]; then
  scripts/windows.sh test
else
  echo "Windows tests not run: no cross toolchain in $windows_cache (scripts/windows.sh builds it and runs them)"
fi
