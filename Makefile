# make run   - install what is missing, build, start the core in the foreground
# make test  - install what is missing, build, run every test
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
PYTEST := /usr/bin/python3 -m pytest
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build run test unit blackbox test-sanitize fuzz bench clean

all: build

deps:
	@./tools/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/velquin-drasso-core

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

blackbox: build
	VD_BUILD=$(abspath $(BUILD)) $(PYTEST) -q -x --durations=10 tests

test: unit blackbox

# The connection layer and the multiplexer under ThreadSanitizer.
test-sanitize: deps
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVD_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -R '$(or $(SANITIZE_TESTS),.)'

bench: build
	@echo "see bench/README.md"

clean:
	rm -rf $(BUILD) build-tsan
