# Front door over CMake. Each target installs what it is missing first:
# `make run` what building and running Kyv needs, `make test` and `make bench`
# also what the tests and benchmarks need (scripts/install-deps --test).
JOBS ?= $(shell nproc)
# The cores `make bench` runs every benchmark on: Kyv, the peers it is
# compared with and their clients share them, so no side spreads over spare ones.
BENCH_CPUS ?= 6,7
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 180

.PHONY: run test build deps deps-test bench dev clean format fuzz

deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps --test

run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target kyv
	./build/release/src/kyv

test: deps-test
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

dev: deps-test
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

bench: deps-test
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b on cpus $(BENCH_CPUS), $$(uptime)"; taskset -c $(BENCH_CPUS) $$b; done
	@for b in bench/*_bench.mjs; do echo "== $$b on cpus $(BENCH_CPUS), $$(uptime)"; taskset -c $(BENCH_CPUS) node $$b; done

# The fuzz targets (clang, libFuzzer, ASan+UBSan), each run FUZZ_SECONDS;
# prints executions, coverage and crashes per target. Not part of `make test`,
# which replays their corpus instead.
fuzz:
	@scripts/install-deps --fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz build/fuzz

# C++ by clang-format; the pages' scripts, the browser tests and the
# benchmark scripts by Prettier (installed with the test packages: make deps-test).
format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
	@tests/browser/node_modules/.bin/prettier --log-level warn --write \
	  'src/remote/assets/**/*.mjs' 'src/app/assets/**/*.js' 'tests/browser/**/*.mjs' 'bench/**/*.mjs'

clean:
	rm -rf build
