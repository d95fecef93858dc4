# Front door over CMake. `make run` and `make test` install what is missing first.
JOBS ?= $(shell nproc)
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 180

.PHONY: run test build deps bench dev clean format fuzz

deps:
	@scripts/install-deps

run: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target kyv
	./build/release/src/kyv

test: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

dev: deps
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@for b in build/release/bench/*_bench; do echo "== $$b"; $$b; done
	@for b in bench/*_bench.mjs; do echo "== $$b"; node $$b; done

# The fuzz targets (clang, libFuzzer, ASan+UBSan), each run FUZZ_SECONDS;
# prints executions, coverage and crashes per target. Not part of `make test`,
# which replays their corpus instead.
fuzz:
	@scripts/install-deps fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz build/fuzz

# C++ by clang-format; the phone page's modules, the browser tests and the
# benchmark scripts by Prettier (installed with the test packages: make deps).
format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
	@tests/browser/node_modules/.bin/prettier --log-level warn --write \
	  'src/remote/assets/**/*.mjs' 'tests/browser/**/*.mjs' 'bench/**/*.mjs'

clean:
	rm -rf build
