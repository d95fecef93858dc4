#!/usr/bin/env bash
# Start-up of Kyv on a fresh data folder: the time from process start to the
# first answered `boot_health`, and the peak resident memory of the whole run
# (/usr/bin/time -v). The script waits for the gateway file (checked every
# 2 ms), then asks `kyv call boot_health`, so the figure includes one start of
# the client. Prints each run and the medians.
#
# Usage: bench/startup_health.sh [kyv binary] [runs]
#        (default build/release/src/kyv, 9 runs; `make run` builds it)
set -euo pipefail
kyv=$(realpath "${1:-build/release/src/kyv}")
runs=${2:-9}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

results=$(mktemp)
for _ in $(seq "$runs"); do
  home=$(mktemp -d)
  start=$(date +%s%N)
  env -i HOME="$home" TMPDIR="$home" /usr/bin/time -v -o "$home/time.txt" "$kyv" >"$home/out.txt" 2>&1 &
  timer=$!
  gateway_file="$home/.local/share/com.vemar.kyv-agent/gateway.json"
  until [[ -s "$gateway_file" ]]; do sleep 0.002; done
  until env -i HOME="$home" "$kyv" call boot_health >"$home/health.txt" 2>/dev/null; do sleep 0.002; done
  end=$(date +%s%N)
  pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$gateway_file")
  kill -TERM "$pid"
  wait "$timer"
  ms=$(( (end - start) / 1000000 ))
  rss=$(awk '/Maximum resident set size/ { print $6 }' "$home/time.txt")
  echo "run: ${ms} ms to the first boot_health, peak RSS ${rss} KiB, reply $(cat "$home/health.txt")"
  echo "$ms $rss" >>"$results"
  rm -rf "$home"
done
echo "median start-to-boot_health: $(cut -d' ' -f1 "$results" | median) ms over $runs runs"
echo "median peak RSS: $(cut -d' ' -f2 "$results" | median) KiB"
rm -f "$results"
