# Front door: `make run` builds and runs the example, `make test` builds and runs every test.
JOBS := $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := line_reader_fuzz block_scan_fuzz

.PHONY: build run test test-asan bench bench-quick fuzz install package lint clean

build:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Builds the program alone, none of the tests.
run:
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target lorvane
	cd examples && ../build/lorvane

test: build
	ctest --preset release -j $(JOBS)

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

bench: build
	bench/run

bench-quick: build
	bench/run --quick

# Each fuzz target for FUZZ_SECONDS, from the committed seeds; what it finds lands in
# build-fuzz/corpus and, for a crash, in build-fuzz/.
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	for target in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$target && \
	  (cd build-fuzz && tests/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    corpus/$$target ../tests/fuzz/corpus/$${target%_fuzz}) || exit 1; \
	done

# Honours PREFIX and DESTDIR.
install: build
	DESTDIR=$(DESTDIR) cmake --install build --prefix $(PREFIX)

package: build
	cd build && cpack

# Formatting and static analysis of the sources, and the manual page.
lint:
	cmake --preset release
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')
	clang-tidy -p build --quiet $$(git ls-files 'src/*.cpp')
	groff -man -ww -z man/lorvane.1

clean:
	rm -rf build build-debug build-asan build-fuzz
