#!/usr/bin/env bash
# What scripts/install-deps would install on a clean machine, and what `make`
# asks it for: a copy of the script in a clean tree (no node_modules) runs
# with --dry-run under a PATH whose dpkg-query knows no package and where node
# and npm do not exist.
#
# Usage: install_deps_test.sh <source folder>
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/scripts" "$work/tree/tests/browser" "$work/bin"
cp "$source_dir/scripts/install-deps" "$work/tree/scripts/"
cp "$source_dir/tests/browser/package-lock.json" "$work/tree/tests/browser/"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin/dpkg-query"
for tool in dirname id; do ln -s "$(command -v $tool)" "$work/bin/$tool"; done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The package names a dry run would install, one a line.
would_install() {
  PATH="$work/bin" "$(command -v bash)" "$work/tree/scripts/install-deps" --dry-run "$@" >"$work/out"
  sed -n "/npm packages\$/!s/^install-deps: would install //p" "$work/out" | tr ' ' '\n'
}

run_set=$(would_install)
test_set=$(would_install --test)

# The test kit: none of it in the run set, all of it in the test set.
for p in chromium xvfb libgtest-dev libgmock-dev libbenchmark-dev libxtst-dev zbar-tools minisign nodejs npm; do
  grep -qx "$p" <<<"$run_set" && fail "the run set installs $p"
  grep -qx "$p" <<<"$test_set" || fail "the test set lacks $p"
done
# What building needs, in both.
for p in g++ cmake ninja-build libsqlite3-dev libboost1.81-dev libcli11-dev libx11-dev; do
  grep -qx "$p" <<<"$run_set" || fail "the run set lacks $p"
  grep -qx "$p" <<<"$test_set" || fail "the test set lacks $p"
done
# The fuzz set is the run set and clang, without the test kit.
fuzz_set=$(would_install --fuzz)
grep -qx clang-16 <<<"$fuzz_set" || fail "the fuzz set lacks clang-16"
grep -qx llvm-16 <<<"$fuzz_set" || fail "the fuzz set lacks llvm-16 (clang 16's symbolizer)"
grep -qx clang-16 <<<"$run_set"$'\n'"$test_set" && fail "the run or test set installs clang-16"
grep -qx chromium <<<"$fuzz_set" && fail "the fuzz set installs chromium"
comm -23 <(sort <<<"$run_set") <(sort <<<"$fuzz_set") | grep -q . && fail "the fuzz set leaves out part of the run set"

# The run set is part of the test set.
comm -23 <(sort <<<"$run_set") <(sort <<<"$test_set") | grep -q . && fail "the test set leaves out part of the run set"

# npm is asked only for the test set.
PATH="$work/bin" "$(command -v bash)" "$work/tree/scripts/install-deps" --dry-run >"$work/out"
grep -q npm "$work/out" && fail "the run set asks npm: $(cat "$work/out")"
PATH="$work/bin" "$(command -v bash)" "$work/tree/scripts/install-deps" --dry-run --test >"$work/out"
grep -qx "install-deps: would install the browser tests' npm packages" "$work/out" ||
  fail "the test set does not install the npm packages: $(cat "$work/out")"

# A machine that has everything is asked for nothing.
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/bin/dpkg-query"
mkdir -p "$work/tree/tests/browser/node_modules"
touch "$work/tree/tests/browser/node_modules/.package-lock.json"
for node_tool in node npm; do printf '#!/bin/sh\n' >"$work/bin/$node_tool"; chmod +x "$work/bin/$node_tool"; done
PATH="$work/bin" "$(command -v bash)" "$work/tree/scripts/install-deps" --dry-run --test >"$work/out"
[[ -s "$work/out" ]] && fail "a complete machine is asked for: $(cat "$work/out")"

# `make run` asks for the run set, `make test` and `make bench` for both,
# `make fuzz` for the fuzz set.
make_deps() { make -n -C "$source_dir" "$1" | grep 'scripts/install-deps' || true; }
[[ "$(make_deps run)" == "scripts/install-deps" ]] || fail "make run: $(make_deps run)"
for target in test bench; do
  [[ "$(make_deps $target)" == "scripts/install-deps --test" ]] || fail "make $target: $(make_deps $target)"
done
[[ "$(make_deps fuzz)" == "scripts/install-deps --fuzz" ]] || fail "make fuzz: $(make_deps fuzz)"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install-deps: the run set and the test set hold what they should"
