# Set-up in one command each:
#   make demo   builds the program and runs it on the sample node under build/demo/
#   make test   builds and runs every test, normally and under ASan+UBSan
BUILD      ?= build
ASAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# The fuzzers to run, by reader name (all of them when empty).
FUZZERS    ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all build build-tests build-asan build-release test test-normal test-asan test-release demo bench install clean format format-check build-fuzz fuzz

all: build

# The test targets always configure their build with the tests on, so that a
# directory configured once without them never runs stale test binaries.
build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-tests:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) -DKESTREL_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)

build-asan:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON -DKESTREL_BENCH=OFF $(CMAKE_FLAGS) -DKESTREL_TESTS=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-release:
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) -DKESTREL_TESTS=ON
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

test-normal: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

test-release: build-release
	cd $(RELEASE_BUILD) && ctest --output-on-failure -j $(JOBS)

test: test-normal test-asan

# Fuzzers: clang++ with libFuzzer, ASan and UBSan, in a build of their own.
build-fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DKESTREL_FUZZ=ON -DKESTREL_TESTS=OFF -DKESTREL_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Runs each fuzzer for FUZZ_SECONDS, one after the other, from its seeds, the
# corpus it grew in earlier runs and the findings kept in the tree. A finding
# is written to $(FUZZ_BUILD)/findings/ and stops the run. The fuzzed files
# live on /dev/shm (or FUZZ_TMPDIR) while a fuzzer runs.
fuzz: build-fuzz
	sh tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZERS)

demo: build
	sh scripts/demo.sh $(BUILD)

bench:
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	sh scripts/bench.sh $(RELEASE_BUILD)

# Installs the binary and the man page under $(DESTDIR)$(PREFIX).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Formats every source file with the root .clang-format, or checks that none
# differs from it.
SOURCES = $(shell git ls-files '*.cpp' '*.h')
format:
	@clang-format -i $(SOURCES)
format-check:
	@clang-format --dry-run --Werror $(SOURCES) && echo "format-check: every source file is formatted"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) $(FUZZ_BUILD)
