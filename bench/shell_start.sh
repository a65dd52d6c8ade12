#!/usr/bin/env bash
# Start-up of the desktop shell against a bare WebKitGTK window, measured side by side in one
# run: the time from process start to the page's first get_connection call, and the resident
# memory once loading has settled (the program itself, and with its web-content and network
# processes as proportional set size). Programs: bench/shell/CMakeLists.txt.
#
#   bench/shell_start.sh [build dir (build/default)] [rounds (10)]
#
# Without a display it runs itself under xvfb-run. Targets: shell <= 1.3 x bare in time and
# <= 1.2 x in memory.
set -euo pipefail
self=$(realpath "$0")
root=$(dirname "$self")/..
build=$(realpath -m "${1:-$root/build/default}")
rounds=${2:-10}
dir=$build/bench/shell

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "$self" "$build" "$rounds"
fi
for p in shell_start_bare shell_start_webshell; do
  [[ -x $dir/$p ]] || { echo "$dir/$p is missing: build the shell benchmark first" >&2; exit 1; }
done
programs=(shell_start_bare shell_start_webshell)
[[ -x $dir/shell_start_ui ]] && programs+=(shell_start_ui)

field() { sed -E "s/.*\"$1\":([0-9]+).*/\1/" <<<"$2"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A times rss pss
run_once() {
  local p=$1 t0 line
  t0=$(date +%s%N)
  line=$("$dir/$p" 2>/dev/null | tail -n 1)
  [[ $line == *first_call_ns* ]] || { echo "$p did not report" >&2; exit 1; }
  times[$p]+="$(( ($(field first_call_ns "$line") - t0) / 1000 )) "
  rss[$p]+="$(field rss_kb "$line") "
  pss[$p]+="$(field tree_pss_kb "$line") "
}

# One discarded round warms the file cache.
for p in "${programs[@]}"; do "$dir/$p" >/dev/null 2>&1 || true; done
for ((r = 0; r < rounds; r++)); do
  # Alternate the order so neither program always runs right after the other.
  if ((r % 2)); then order=("${programs[@]}"); else order=($(printf '%s\n' "${programs[@]}" | tac)); fi
  for p in "${order[@]}"; do run_once "$p"; done
done

printf '%-22s %14s %16s %20s\n' program "start ms" "own RSS MiB" "with helpers PSS MiB"
declare -A med_t med_r med_p
for p in "${programs[@]}"; do
  med_t[$p]=$(tr ' ' '\n' <<<"${times[$p]}" | grep . | median)
  med_r[$p]=$(tr ' ' '\n' <<<"${rss[$p]}" | grep . | median)
  med_p[$p]=$(tr ' ' '\n' <<<"${pss[$p]}" | grep . | median)
  awk -v p="$p" -v t="${med_t[$p]}" -v r="${med_r[$p]}" -v s="${med_p[$p]}" \
    'BEGIN { printf "%-22s %14.1f %16.1f %20.1f\n", p, t / 1000, r / 1024, s / 1024 }'
done
echo "medians of $rounds rounds"
for p in "${programs[@]:1}"; do
  awk -v p="$p" -v t="${med_t[$p]}" -v bt="${med_t[shell_start_bare]}" \
    -v r="${med_r[$p]}" -v br="${med_r[shell_start_bare]}" \
    -v s="${med_p[$p]}" -v bs="${med_p[shell_start_bare]}" \
    'BEGIN { printf "%s / bare: time %.2fx (target <= 1.3x), own RSS %.2fx, with helpers %.2fx (target <= 1.2x)\n", p, t / bt, r / br, s / bs }'
done
