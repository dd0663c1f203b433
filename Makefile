# make run   build, then serve a folder (default: the current one on port 8080)
# make test  build, then run every test (also under the sanitizers, and each fuzz target briefly)
BUILD   ?= build
ARGS    ?=
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build run test deps unit clean bench fuzz fuzz-build fuzz-smoke asan

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/wyr_host $(ARGS)

# The browser test's playwright-core, installed from the lock file when missing or stale.
E2E_MODULES = tests/e2e/node_modules/.package-lock.json
$(E2E_MODULES): tests/e2e/package.json tests/e2e/package-lock.json
	cd tests/e2e && npm ci --no-audit --no-fund

unit: build $(E2E_MODULES)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# make asan        the test suite built with ASan, UBSan and LeakSanitizer, in $(BUILD)-asan
# make fuzz        the libFuzzer targets (clang) built in $(BUILD)-fuzz, FUZZ_SECONDS each
# make fuzz-smoke  the same, about 5 s each
ASAN_BUILD   ?= $(BUILD)-asan
FUZZ_BUILD   ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(CMAKE_FLAGS) -DWYR_SANITIZE=ON

asan: $(ASAN_BUILD)/build.ninja $(E2E_MODULES)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja $(CMAKE_FLAGS) -DWYR_FUZZ=ON

fuzz-build: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	bash fuzz/run.sh $(FUZZ_BUILD) 5

# The Debian packages the tests need (chromium, gtest, clang's fuzzer runtime, ...) when missing.
deps:
	bash .ci/deps

test: deps unit asan fuzz-smoke

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# make bench  build, then measure against peer servers side by side (QUICK=1: a short run)
bench: build
	QUICK="$(QUICK)" BUILD="$(BUILD)" bash bench/run.sh
