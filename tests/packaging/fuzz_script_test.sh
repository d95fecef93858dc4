#!/usr/bin/env bash
# What scripts/fuzz makes of a build folder, with stand-ins for the targets
# that print what libFuzzer prints: CMake's folder beside the targets is no
# target; a target whose runs are cut by stalls into more than nine segments
# is counted over all of them (executions, rate, coverage); a stall that
# comes back is a finding; a finding fails the run and is shown with its
# input, the report's first line and its own frames.
#
# Usage: fuzz_script_test.sh <source folder>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/build/fuzz/fuzz_stalling.dir" "$work/corpus"
printf '#!/bin/sh\nexit 0\n' >"$work/symbolizer"
chmod +x "$work/symbolizer"

# Eleven runs that each end on a stall (a timeout that takes 3 ms alone):
# 100 executions at 50 a second, coverage 7; then one run of 1000 at 1000 a
# second, coverage 9. Over all: 2100 executions in 23 s.
cat >"$work/build/fuzz/fuzz_stalling" <<'EOF'
#!/usr/bin/env bash
for arg in "$@"; do
  case "$arg" in
    -runs=1) echo "Executed $2 in 3 ms"; exit 0 ;;
    -artifact_prefix=*) prefix="${arg#-artifact_prefix=}" ;;
  esac
done
count_file="$prefix/../count"
n=$(( $(cat "$count_file" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$count_file"
if [[ $n -le 11 ]]; then
  echo "#2 INITED cov: 5 ft: 5 corp: 1/1b exec/s: 0 rss: 30Mb"
  echo "#100 NEW cov: 7 ft: 8 corp: 2/2b lim: 4 exec/s: 50 rss: 30Mb"
  echo "==1== ERROR: libFuzzer: timeout after 1 seconds"
  echo x >"${prefix}timeout-$n"
  printf 'stat::number_of_executed_units: 100\nstat::average_exec_per_sec:     50\n'
  exit 70
fi
echo "#1000 DONE cov: 9 ft: 12 corp: 3/3b lim: 4 exec/s: 1000 rss: 30Mb"
printf 'stat::number_of_executed_units: 1000\nstat::average_exec_per_sec:     1000\n'
EOF

# A finding: a libstdc++ assertion, its stack symbolized.
cat >"$work/build/fuzz/fuzz_finding" <<'EOF'
#!/usr/bin/env bash
for arg in "$@"; do
  case "$arg" in -artifact_prefix=*) prefix="${arg#-artifact_prefix=}" ;; esac
done
echo "#2 INITED cov: 3 ft: 3 corp: 1/1b exec/s: 0 rss: 30Mb"
echo "/usr/include/c++/12/string_view:239: constexpr const std::basic_string_view<_CharT, _Traits>::value_type& std::basic_string_view<_CharT, _Traits>::operator[](size_type) const [with _CharT = char; _Traits = std::char_traits<char>; const_reference = const char&; size_type = long unsigned int]: Assertion '__pos < this->_M_len' failed."
echo "==7== ERROR: libFuzzer: deadly signal"
echo "    #0 0x55f in __sanitizer_print_stack_trace (/b/fuzz_finding+0x1)"
echo "    #1 0x56f in fuzzer::PrintStackTrace() (/b/fuzz_finding+0x2)"
echo "    #5 0x57f in abort stdlib/abort.c:79:7"
echo "    #6 0x58f in kyv::shell::admit_head(kyv::shell::GatewayInfo const&, kyv::net::HttpRequest const&) /w/src/shell/gateway.cpp:147:13"
echo "    #7 0x59f in LLVMFuzzerTestOneInput /w/fuzz/targets/gateway_session.cpp:26:21"
echo "SUMMARY: libFuzzer: deadly signal"
echo x >"${prefix}crash-1"
printf 'stat::number_of_executed_units: 10\nstat::average_exec_per_sec:     10\n'
exit 1
EOF
# A stall that comes back: the same input times out in every run, though it
# takes 3 ms alone.
cat >"$work/build/fuzz/fuzz_recurring" <<'EOF'
#!/usr/bin/env bash
for arg in "$@"; do
  case "$arg" in
    -runs=1) echo "Executed $2 in 3 ms"; exit 0 ;;
    -artifact_prefix=*) prefix="${arg#-artifact_prefix=}" ;;
  esac
done
echo "#2 INITED cov: 4 ft: 4 corp: 1/1b exec/s: 0 rss: 30Mb"
echo "==1== ERROR: libFuzzer: timeout after 1 seconds"
echo x >"${prefix}timeout-same"
printf 'stat::number_of_executed_units: 400\nstat::average_exec_per_sec:     100\n'
exit 70
EOF
chmod +x "$work/build/fuzz/fuzz_stalling" "$work/build/fuzz/fuzz_finding" "$work/build/fuzz/fuzz_recurring"

# The stand-ins end on their own; FUZZ_SECONDS only has to outlast them.
run_fuzz() {
  FUZZ_SECONDS=3600 FUZZ_PARALLEL=2 FUZZ_SYMBOLIZER="$work/symbolizer" \
    bash "$source_dir/scripts/fuzz" "$work/build" "$@" >"$work/out" 2>&1
}

# The stalling target alone: one row, true over all twelve runs.
if ! run_fuzz stalling; then fail "a run without findings failed: $(cat "$work/out")"; fi
row=$(grep '^stalling ' "$work/out" || true)
read -r _ execs rate coverage stalls crashes <<<"$row"
[[ "$execs $rate $coverage $stalls $crashes" == "2100 91 9 11 0" ]] ||
  fail "stalling row: '$row' (want 2100 executions, 91 exec/s, coverage 9, 11 stalls, 0 crashes)"

# The stall that came back is a finding: set aside once, then shown with its
# input, and the run fails.
if run_fuzz recurring; then fail "a stall that came back passed: $(cat "$work/out")"; fi
grep -qE '^recurring +800 +100 +4 +1 +1  .*/artifacts/timeout-same$' "$work/out" ||
  fail "recurring row: $(cat "$work/out")"
grep -q '^input: .*/recurring/artifacts/timeout-same$' "$work/out" || fail "its input is not named: $(cat "$work/out")"
grep -q 'slow again where it stalled before' "$work/out" || fail "it is not told as a stall that came back: $(cat "$work/out")"

# Every target of the folder: the finding fails the run, is shown where it
# happened, and CMake's folder is no target.
rm -rf "$work/build/fuzz-runs"
if run_fuzz; then fail "a run with a finding exited 0"; fi
grep -q 'stalling.dir\|^stalling\.' "$work/out" && fail "CMake's folder was taken as a target: $(cat "$work/out")"
[[ $(grep -cE '^(stalling|finding|recurring) ' "$work/out") -eq 3 ]] || fail "not one row per target: $(cat "$work/out")"
grep -qE '^finding +10 +10 +3 +0 +1  .*/artifacts/crash-1$' "$work/out" || fail "finding row: $(cat "$work/out")"
grep -q "Assertion '__pos < this->_M_len' failed" "$work/out" || fail "the assertion is not shown: $(cat "$work/out")"
grep -q 'admit_head.* /w/src/shell/gateway.cpp:147:13' "$work/out" || fail "the failing frame is not shown: $(cat "$work/out")"
grep -q 'PrintStackTrace\|abort.c' "$work/out" && fail "frames outside Kyv are shown: $(cat "$work/out")"

# Without the symbolizer nothing runs.
if FUZZ_SECONDS=1 FUZZ_SYMBOLIZER="$work/none" bash "$source_dir/scripts/fuzz" "$work/build" stalling >"$work/out" 2>&1; then
  fail "ran without a symbolizer"
fi

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "scripts/fuzz: one true row per target, findings shown where they happened"
