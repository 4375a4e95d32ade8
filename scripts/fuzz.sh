#!/usr/bin/env bash
# Runs libFuzzer targets of tests/fuzz on their seed corpus with the dictionary:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]   one target, e.g. frame or fuzz_frame
#   scripts/fuzz.sh all SECONDS [libFuzzer options...]      every target in turn, SECONDS each
# Builds the fuzz build (build-fuzz, clang, -DORVEX_FUZZ=ON) when needed. New corpus entries
# and findings go to the work directory ($ORVEX_FUZZ_WORK, default build-fuzz/fuzz-work/TARGET),
# never into the tree. Exits non-zero when any target finds something (crash, sanitizer report,
# violated property, leak, time-out); its log and the saved input are named at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# < 2)); then
  sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
target=$1 seconds=$2
shift 2

dir=build-fuzz
all=()
for src in tests/fuzz/fuzz_*.cpp; do
  all+=("$(basename "$src" .cpp)")
done
if [ "$target" = all ]; then
  targets=("${all[@]}")
else
  targets=("fuzz_${target#fuzz_}")
  [ -f "tests/fuzz/${targets[0]}.cpp" ] || { echo "no fuzz target ${targets[0]} (have: ${all[*]})" >&2; exit 2; }
fi

if [ ! -f "$dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEX_FUZZ=ON -DORVEX_BUILD_UI=OFF >/dev/null
fi
cmake --build "$dir" -j2 --target "${targets[@]}" agentqx >/dev/null

work_root=${ORVEX_FUZZ_WORK:-$dir/fuzz-work}
failed=()
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  work=$work_root/$name
  mkdir -p "$work/corpus" "$work/artifacts"
  log=$work/last-run.log
  status=0
  # The first corpus directory takes the new entries; the tree's seeds are only read.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/bin/$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
      -dict=tests/fuzz/orvex.dict -artifact_prefix="$work/artifacts/" "$@" \
      "$work/corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/cov \1 ft \2/p' <<<"$last")
  if ((status == 0)); then
    echo "fuzz $name: ok, ${runs:-?} runs, ${speed:-?} exec/s, ${cov:-no coverage line}"
  else
    echo "fuzz $name: FINDING (exit $status), ${runs:-?} runs; log $log"
    grep -E 'property violated|ERROR: |SUMMARY: |runtime error' "$log" | head -5 | sed 's/^/    /'
    grep -E '^Test unit written to|artifact_prefix' "$log" | sed 's/^/    /' || true
    failed+=("$name")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz findings in: ${failed[*]}"
  exit 1
fi
