# make run   build, then serve a folder (default: the current one on port 8080)
# make test  build, then run every test
BUILD   ?= build
ARGS    ?=
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build run test unit clean bench fuzz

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

test: unit

clean:
	rm -rf $(BUILD)

# make bench  build, then measure against peer servers side by side (QUICK=1: a short run)
bench: build
	QUICK="$(QUICK)" BUILD="$(BUILD)" bash bench/run.sh
