# make run   - install what is missing, build, start the desktop program
# make test  - install what is missing, build, run every test
# make install PREFIX=~/.local, make package - the desktop program installed, or its Debian package
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
PYTEST := /usr/bin/python3 -m pytest
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps deps-run deps-package build release run install package test unit blackbox page page-deps page-test page-images test-sanitize test-asan thread-safety fuzz bench clean

all: build

deps:
	@./tools/install-deps

deps-run:
	@./tools/install-deps run

deps-package:
	@./tools/install-deps package

configure = cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DVD_RELEASE_JOBS=$(JOBS) >/dev/null

build: deps
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS)

# The server program's release files, into $(BUILD)/release/ (README.md).
release: deps
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS) --target server-release

# The desktop program and the core it starts, nothing else: the tests,
# benchmarks and stand-ins are built by make build and make test.
run: deps-run
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS) --target velquin-drasso velquin-drasso-core
	$(BUILD)/bin/velquin-drasso

# The desktop program into PREFIX: the shell in bin/, its core in
# lib/velquin-drasso/, the menu entry, icons and software-centre description
# in share/. DESTDIR=<folder> stages it there.
PREFIX ?= /usr/local
install: deps-run
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS) --target velquin-drasso velquin-drasso-core
	cmake --install $(BUILD) --prefix $(PREFIX)

# The same as a Debian package, $(BUILD)/velquin-drasso_<version>_<arch>.deb;
# its dependencies come from the libraries the programs link against.
package: deps-package
	@$(configure)
	@cmake --build $(BUILD) -j $(JOBS) --target velquin-drasso velquin-drasso-core
	cd $(BUILD) && cpack

# The core's include graph first: a cycle or an upward include fails.
unit: build
	@tools/check-layers >/dev/null
	@tools/check-format
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

blackbox: build
	VD_BUILD=$(abspath $(BUILD)) $(PYTEST) -q -x --durations=10 tests

# The page: shell/dist/index.html is built from shell/page/ and committed.
page:
	node shell/page/build.mjs

page-deps: deps
	cd tests/page && npm ci --no-audit --no-fund --loglevel=error

# Fails when the committed page is not the one the sources give (and rebuilds it).
page-test: page-deps
	node shell/page/build.mjs --check
	cd tests/page && node --test --test-concurrency=2

# Redraws the word mark and monogram (shell/page/img/*.png) after a change of the artwork.
page-images: page-deps
	node shell/page/img/make-images.mjs

test: page-test unit blackbox

# Every unit test under ThreadSanitizer (CI runs it after make test).
test-sanitize: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVD_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -R '$(or $(SANITIZE_TESTS),.)'

# Every unit test under AddressSanitizer and UndefinedBehaviorSanitizer, leaks
# included (CI runs it after test-sanitize).
test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVD_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS="detect_leaks=1 strict_string_checks=1" \
	  UBSAN_OPTIONS="print_stacktrace=1" \
	  ctest --output-on-failure -j $(JOBS) -R '$(or $(SANITIZE_TESTS),.)'

# Everything make build builds, compiled by clang with its thread-safety
# analysis: an access against the locking annotations fails the build. No
# tests run; no optimisation or debug information, for speed; the arm64
# release file is left out (the cross compiler is g++, which checks nothing).
thread-safety: deps
	@cmake -S . -B build-thread-safety -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVD_THREAD_SAFETY=ON \
	  -DVD_SERVER_ARM64=OFF -DVD_RELEASE_JOBS=$(JOBS) >/dev/null
	@cmake --build build-thread-safety -j $(JOBS)

# The fuzz targets (vd_fuzz_target in cmake/vd.cmake) as libFuzzer programs,
# built with clang into build-fuzz/bin; every other build replays their seeds
# as tests. FUZZ_SECONDS=n runs each for n seconds, its corpus growing in
# build-fuzz/corpus/<target> from its seeds; a finding is left in
# build-fuzz/findings/.
FUZZ_DIR := build-fuzz
FUZZ_SECONDS ?= 0
fuzz:
	@./tools/install-deps fuzz
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVD_FUZZ=ON \
	  -DVD_SERVER_ARM64=OFF -DVD_RELEASE_JOBS=$(JOBS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz
	@if [ "$(FUZZ_SECONDS)" -gt 0 ]; then \
	  mkdir -p $(FUZZ_DIR)/findings; \
	  while read -r name seeds; do \
	    mkdir -p $(FUZZ_DIR)/corpus/$$name; \
	    echo "fuzz: $$name for $(FUZZ_SECONDS) s"; \
	    $(FUZZ_DIR)/bin/$$name -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	      -artifact_prefix=$(FUZZ_DIR)/findings/$$name- $(FUZZ_DIR)/corpus/$$name "$$seeds" || exit 1; \
	  done < $(FUZZ_DIR)/fuzz_targets.txt; \
	else \
	  echo "fuzz: $$(cut -d' ' -f1 $(FUZZ_DIR)/fuzz_targets.txt | tr '\n' ' ')in $(FUZZ_DIR)/bin; make fuzz FUZZ_SECONDS=60 runs each"; \
	fi

bench: build
	@echo "see bench/README.md"

clean:
	rm -rf $(BUILD) build-tsan build-asan build-thread-safety $(FUZZ_DIR)
