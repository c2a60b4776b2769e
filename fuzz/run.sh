#!/usr/bin/env bash
# Makes the seed corpora and runs every fuzz target for a bounded time.
#   fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET
# Seeds: the media fixtures the test suites generate, plus the malformed APNG cases
# of the test writer. A target that finds a crash, a leak or a hang fails the run;
# the reproducer is left in BUILD_DIR/fuzz-artifacts/.
set -euo pipefail
build=${1:?build dir}
secs=${2:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bin
work=$build/fuzz-work
mkdir -p "$work" "$build/fuzz-artifacts"

# 1. the fixtures of the test suites
for script in "$root"/tests/*/fixtures.sh; do
  [ -f "$script" ] || continue
  area=$(basename "$(dirname "$script")")
  out=$work/fixtures/$area
  if [ ! -f "$out/.done" ]; then
    mkdir -p "$out"
    (cd "$(dirname "$script")" && bash "$script" "$out") >/dev/null 2>&1 || echo "fuzz: fixtures of $area incomplete"
    touch "$out/.done"
  fi
done
if [ -x "$bin/fuzz_make_apng_seeds" ]; then
  mkdir -p "$work/fixtures/apng-malformed"
  "$bin/fuzz_make_apng_seeds" "$work/fixtures/apng-malformed" >/dev/null 2>&1 || true
fi

# 2. the seed corpus of each target: fixture files whose names match its patterns
seed_patterns() {
  case "$1" in
    fuzz_apng) echo "*.png *.apng" ;;
    fuzz_png) echo "*.png *.jpg *.jpeg *.bmp *.gif *.tga *.tif *.tiff *.webp" ;;
    fuzz_webp) echo "*.webp" ;;
    fuzz_media_info) echo "*.mp4 *.mov *.mkv *.webm *.ts *.mp3 *.aac *.wav *.png *.apng *.jpg *.gif *.webp" ;;
    fuzz_decoder) echo "*.mp4 *.mov *.mkv *.webm *.ts *.gif" ;;
    *) echo "*" ;;
  esac
}

status=0
report=$build/fuzz-report.txt
: > "$report"
for target in "$bin"/fuzz_*; do
  name=$(basename "$target")
  [ "$name" = fuzz_make_apng_seeds ] && continue
  [ -x "$target" ] || continue
  seeds=$work/seeds/$name
  corpus=$work/corpus/$name
  mkdir -p "$seeds" "$corpus"
  for pat in $(seed_patterns "$name"); do
    # keep seeds small: the fuzzer mutates better and faster on short inputs
    find "$work/fixtures" -type f -name "$pat" -size -300k -exec cp -n {} "$seeds/" \; 2>/dev/null || true
  done
  echo "== $name ($secs s, $(ls "$seeds" | wc -l) seeds)"
  log=$work/$name.log
  if ! "$target" -max_total_time="$secs" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    echo "fuzz: $name FAILED, see $log"; tail -n 40 "$log"; status=1
  fi
  execs=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  echo "$name: $runs runs, $execs exec/s" | tee -a "$report"
done
exit $status
