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
