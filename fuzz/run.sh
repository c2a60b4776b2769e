#!/usr/bin/env bash
# Makes the seed corpora and runs every fuzz target for a bounded time.
#   fuzz/run.sh BUILD_DIR SECONDS_PER_TARGET [TARGET...]
# Seeds: the media fixtures the test suites generate, a few more kinds made by
# fuzz/seeds.sh, the animated PNG cases of the test writer (fuzz_make_apng_seeds) and
# the inputs that once made a target fail (fuzz/regressions). The targets run side by side, FUZZ_JOBS at a
# time (default: the number of targets, at most the processor count). A target that
# finds a crash, a leak or a hang fails the run; the reproducer is left in
# BUILD_DIR/fuzz-artifacts/ and the log in BUILD_DIR/fuzz-work/<target>.log.
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
secs=${2:-60}
shift 2 || shift $#
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$build/bin
work=$build/fuzz-work
artifacts=$build/fuzz-artifacts
mkdir -p "$work" "$artifacts"

# 1. the fixtures of the test suites (made once per build folder)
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
if [ ! -f "$work/fixtures/extra/.done" ]; then
  bash "$root/fuzz/seeds.sh" "$work/fixtures/extra" >/dev/null 2>&1 || echo "fuzz: extra seeds incomplete"
  touch "$work/fixtures/extra/.done"
fi
# inputs that once made a target fail (fuzz/regressions)
mkdir -p "$work/fixtures/regressions"
cp -f "$root"/fuzz/regressions/* "$work/fixtures/regressions/" 2>/dev/null || true
if [ -x "$bin/fuzz_make_apng_seeds" ]; then
  mkdir -p "$work/fixtures/apng-writer"
  "$bin/fuzz_make_apng_seeds" "$work/fixtures/apng-writer" >/dev/null 2>&1 || echo "fuzz: APNG writer seeds incomplete"
fi

# 2. the seed corpus of each target: fixture files whose names match its patterns
seed_patterns() {
  case "$1" in
    fuzz_apng) echo "*.png *.apng" ;;
    fuzz_png) echo "*.png *.jpg *.jpeg *.bmp *.gif *.tga *.tif *.tiff" ;;
    fuzz_webp) echo "*.webp" ;;
    fuzz_media_info) echo "*.mp4 *.mov *.mkv *.webm *.ts *.avi *.mp3 *.aac *.wav *.png *.apng *.jpg *.gif *.webp" ;;
    fuzz_decoder) echo "*.mp4 *.mov *.mkv *.webm *.ts *.avi *.gif" ;;
    fuzz_snapshot_reverse) echo "*.mp4 *.mov *.mkv *.webm *.ts *.avi *.gif *.jpg *.png *.webp" ;;
    fuzz_join) echo "*.mp4 *.mov *.mkv *.webm *.ts *.mp3 *.aac" ;;
    fuzz_audio_decoder|fuzz_waveform) echo "*.mp3 *.aac *.wav *.m4a *.ogg *.opus *.flac *.mp4 *.mkv *.webm" ;;
    *) echo "*" ;;
  esac
}

# Largest seed of each target, in find's units: the decoder decodes every input and
# the probe reads whole GIF files, so their seeds stay short.
seed_limit() {
  case "$1" in
    fuzz_decoder|fuzz_snapshot_reverse|fuzz_join) echo "-64k" ;;
    fuzz_media_info) echo "-100k" ;;
    *) echo "-300k" ;;
  esac
}

# Dictionary of each target (fuzz/<name>.dict), when there is one.
dict_of() {
  case "$1" in
    fuzz_apng|fuzz_png) echo "$root/fuzz/png.dict" ;;
    fuzz_webp) echo "$root/fuzz/webp.dict" ;;
    *) echo "" ;;
  esac
}

targets=()
if [ $# -gt 0 ]; then
  for t in "$@"; do targets+=("$bin/$t"); done
else
  for t in "$bin"/fuzz_*; do
    [ "$(basename "$t")" = fuzz_make_apng_seeds ] && continue
    [ -x "$t" ] && targets+=("$t")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets in $bin"; exit 1; }
jobs=${FUZZ_JOBS:-$(nproc)}
[ "$jobs" -gt ${#targets[@]} ] && jobs=${#targets[@]}

# Sanitizer reports end the run at once (UBSan's checks would otherwise go on).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run_one() {
  local target=$1 name seeds corpus log dict
  name=$(basename "$target")
  dict=$(dict_of "$name")
  seeds=$work/seeds/$name
  corpus=$work/corpus/$name
  log=$work/$name.log
  mkdir -p "$seeds" "$corpus"
  # The patterns are words for find, never globs of the shell (a bare "*" would name
  # the files of the current folder).
  local patterns
  read -r -a patterns <<< "$(seed_patterns "$name")"
  for pat in "${patterns[@]}"; do
    # keep seeds small: the fuzzer mutates better and faster on short inputs
    find "$work/fixtures" -type f -name "$pat" -size "$(seed_limit "$name")" -exec cp -n {} "$seeds/" \; 2>/dev/null || true
  done
  cp -n "$work/fixtures/regressions"/* "$seeds/" 2>/dev/null || true
  # -timeout: one input taking this long is a hang; -rss_limit_mb: a leak or a runaway
  # allocation. The inputs are handed to the readers as files of their own.
  if "$target" -max_total_time="$secs" -timeout=25 -rss_limit_mb=3072 -malloc_limit_mb=2560 \
      ${dict:+-dict="$dict"} -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$corpus" "$seeds" >"$log" 2>&1; then
    echo ok > "$work/$name.status"
  else
    echo failed > "$work/$name.status"
  fi
}

echo "fuzz: ${#targets[@]} targets, $secs s each, $jobs at a time"
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
done
wait

status=0
report=$build/fuzz-report.txt
: > "$report"
for target in "${targets[@]}"; do
  name=$(basename "$target")
  log=$work/$name.log
  execs=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo "?")
  if [ "$(cat "$work/$name.status" 2>/dev/null)" != ok ]; then
    echo "fuzz: $name FAILED, see $log"; tail -n 40 "$log"; status=1
  fi
  echo "$name: $runs runs, $execs exec/s, coverage $cov" | tee -a "$report"
done
exit $status
