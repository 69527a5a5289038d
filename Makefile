# SPDX-License-Identifier: Apache-2.0
# The commands of the README: `make test`, `make demo`, `make try JOB=...` and
# `make package`. Everything else is CMake.
BUILD ?= build
# `make -j4 test` runs four jobs; without -j, one per core. (MAKEFLAGS holds -jN
# only while recipes run, so both are expanded late.)
MAKE_JOBS = $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS)))
JOBS ?= $(or $(MAKE_JOBS),$(shell nproc 2>/dev/null || echo 2))
CMAKE_FLAGS ?=

# The sanitizer builds of `make test-asan` and `make test-tsan` (docs/reliability.md).
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan

.PHONY: all deps configure build test test-fast test-asan test-tsan demo try package clean

all: build

deps:
	@scripts/ensure-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Progress, every failure in full and a summary (the whole CTest log stays in
# $(BUILD)/Testing/Temporary/LastTest.log).
test: build
	@scripts/run-tests $(BUILD) $(JOBS)

# The unit tests only (label unit): no end-to-end, proof, docs or fuzz tests.
test-fast: build
	@scripts/run-tests $(BUILD) $(JOBS) -L unit

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, and under
# ThreadSanitizer, each in its own build directory.
test-asan: deps
	CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/sanitizer-test address $(ASAN_BUILD) $(JOBS)

test-tsan: deps
	CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/sanitizer-test thread $(TSAN_BUILD) $(JOBS)

demo: build
	@scripts/demo $(BUILD)

# make try JOB=path/to/vbox_job.xml GUEST=path/to/guest [TRY_FLAGS="--script FILE ..."]
# (JOB may also be a folder holding vbox_job.xml and its guest program, such as
# examples/demo.) velmara-try checks the job first (velmara --check).
try: build
	@test -n "$(JOB)" || { echo "usage: make try JOB=vbox_job.xml [GUEST=program] [TRY_FLAGS=...]"; exit 2; }
	$(BUILD)/tools/velmara-try $(TRY_FLAGS) "$(JOB)" $(if $(GUEST),"$(GUEST)")

# The Debian package, in $(BUILD).
package: build
	cmake --build $(BUILD) --target package

clean:
	rm -rf $(BUILD)
