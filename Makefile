# make run   build the host, then serve a folder (FOLDER=..., default: the current one on port 8080;
#            UPLOADS=DIR accepts uploads into DIR, inside FOLDER when relative; ARGS=... more options)
# make test  build, then run every test (also under the sanitizers, and each fuzz target briefly)
BUILD   ?= build
ARGS    ?=
FOLDER  ?=
UPLOADS ?=
PREFIX  ?= /usr/local
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

.PHONY: all build host run install test deps deps-build unit clean bench fuzz fuzz-build fuzz-smoke asan

all: build

# What CMake and Ninja say when all goes well.
ROUTINE = ^-- (Configuring done|Generating done|Build files have been written to: |GLOB mismatch!)|^\[[0-9]+/[0-9]+\] |^ninja: no work to do\.$$
quiet = { grep -v -E '$(ROUTINE)' || true; }
# configure FOLDER [FLAGS]: CMake with Ninja, saying only what needs attention.
configure = cmake -S . -B $(1) -G Ninja -DCMAKE_MESSAGE_LOG_LEVEL=NOTICE $(CMAKE_FLAGS) $(2) | $(quiet)
# build_in FOLDER [ARGS]: on a terminal Ninja shows its progress in one line; elsewhere (CI, a
# log) only what the compiler says, and what CMake says when it configures again.
build_in = if [ -t 1 ]; then cmake --build $(1) -j $(JOBS) $(2); else cmake --build $(1) -j $(JOBS) $(2) 2>&1 | $(quiet); fi

# What building needs (compiler, CMake, Ninja) when this machine lacks it.
deps-build:
	@bash .ci/deps build

$(BUILD)/build.ninja: | deps-build
	@$(call configure,$(BUILD))

build: deps-build $(BUILD)/build.ninja
	@$(call build_in,$(BUILD))

# Only what serving needs: wyr_host, the two libraries it loads and the icons beside it.
host: deps-build $(BUILD)/build.ninja
	@$(call build_in,$(BUILD),--target wyr_host)

# A leading ~ of FOLDER or UPLOADS is taken as the home folder also where the shell left it.
# When the host cannot start, make would add a line of its own ("Error 1") after the host's
# message; stopped by SIGPIPE instead, which make does not catch and shells do not report,
# it leaves the host's message alone and still fails (status 141). Ctrl-C reaches the host
# and make alike, as before.
home = case "$$$(1)" in "~" | "~/"*) $(1)="$$HOME$${$(1)\#"~"}" ;; esac
# FOLDER and UPLOADS reach the shell through the environment, so that no quote or other
# character of a folder's name can change the command.
run: export WYR_RUN_FOLDER := $(value FOLDER)
run: export WYR_RUN_UPLOADS := $(value UPLOADS)
run: host
	@folder=$$WYR_RUN_FOLDER; uploads=$$WYR_RUN_UPLOADS; $(call home,folder); $(call home,uploads); \
	$(BUILD)/wyr_host $(ARGS) $${uploads:+-u "$$uploads"} $${folder:+"$$folder"} || { kill -PIPE $$PPID; exit 1; }

install: host
	cmake --install $(BUILD) --prefix $(PREFIX)

# The browser test's playwright-core, installed from the lock file when missing or stale.
E2E_MODULES = tests/e2e/node_modules/.package-lock.json
$(E2E_MODULES): tests/e2e/package.json tests/e2e/package-lock.json
	@cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error > /dev/null

# A folder configured before GoogleTest was installed has no tests: configure it again.
with_tests = [ -f $(1)/tests/CTestTestfile.cmake ] || $(call configure,$(1),$(2))

unit: $(BUILD)/build.ninja $(E2E_MODULES)
	@$(call with_tests,$(BUILD))
	@$(call build_in,$(BUILD))
	@bash tests/run.sh $(BUILD) $(JOBS)

# make asan        the test suite built with ASan, UBSan and LSan, in $(BUILD)-asan
# make fuzz        the libFuzzer targets (clang) built in $(BUILD)-fuzz, FUZZ_SECONDS each
# make fuzz-smoke  the same, about 5 s each
ASAN_BUILD   ?= $(BUILD)-asan
FUZZ_BUILD   ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60

$(ASAN_BUILD)/build.ninja:
	@$(call configure,$(ASAN_BUILD),-DWYR_SANITIZE=ON)

asan: $(ASAN_BUILD)/build.ninja $(E2E_MODULES)
	@$(call with_tests,$(ASAN_BUILD),-DWYR_SANITIZE=ON)
	@$(call build_in,$(ASAN_BUILD))
	@bash tests/run.sh $(ASAN_BUILD) $(JOBS)

$(FUZZ_BUILD)/build.ninja:
	@CC=clang CXX=clang++ $(call configure,$(FUZZ_BUILD),-DWYR_FUZZ=ON)

fuzz-build: $(FUZZ_BUILD)/build.ninja
	@$(call build_in,$(FUZZ_BUILD))

fuzz: fuzz-build
	@bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	@bash fuzz/run.sh $(FUZZ_BUILD) 5

# The Debian packages the build and the tests need (gtest, chromium, clang's fuzzer runtime, ...)
# when missing.
deps:
	@bash .ci/deps test

# Ends with one line saying what passed; any failure is shown above it and stops the run.
test: deps unit asan fuzz-smoke
	@echo "make test passed: $$(cat $(BUILD)/Testing/passed) tests in $(BUILD)/," \
	  "the same $$(cat $(ASAN_BUILD)/Testing/passed) under ASan, UBSan and LSan in $(ASAN_BUILD)/," \
	  "$$(cat $(FUZZ_BUILD)/passed) fuzz targets for 5 s each in $(FUZZ_BUILD)/"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)

# make bench  build, then measure against peer servers side by side (QUICK=1: a short run)
bench: build
	QUICK="$(QUICK)" BUILD="$(BUILD)" bash bench/run.sh
