# Front door: `make run` builds and runs the example, `make test` builds and runs every test.
JOBS := $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := line_reader_fuzz block_scan_fuzz

.PHONY: build run test test-asan test-arm64 bench bench-quick kernel-variants no-ring fuzz install package lint clean

build:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Builds the program alone, none of the tests.
run:
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target lorvane
	cd examples && ../build/lorvane

test: build
	tools/say_skipped.sh build --preset release -j $(JOBS)

# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	tools/say_skipped.sh build-asan --preset asan -j $(JOBS)

# The kernel tests and the scan-against-walk test, cross-built for arm64 and run under
# qemu-user: GoogleTest is built from Debian's sources with the cross compiler first.
ARM64_CXX := aarch64-linux-gnu-g++
ARM64_QEMU := qemu-aarch64;-L;/usr/aarch64-linux-gnu
test-arm64:
	cmake -S /usr/src/googletest -B build-arm64/googletest -DCMAKE_CXX_COMPILER=$(ARM64_CXX) \
	  -DCMAKE_C_COMPILER=aarch64-linux-gnu-gcc -DCMAKE_SYSTEM_NAME=Linux \
	  -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(CURDIR)/build-arm64/googletest-root >/dev/null
	cmake --build build-arm64/googletest -j $(JOBS) --target install >/dev/null
	cmake -S . -B build-arm64/lorvane -DCMAKE_CXX_COMPILER=$(ARM64_CXX) -DCMAKE_SYSTEM_NAME=Linux \
	  -DCMAKE_SYSTEM_PROCESSOR=aarch64 -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_PREFIX_PATH=$(CURDIR)/build-arm64/googletest-root \
	  "-DCMAKE_CROSSCOMPILING_EMULATOR=$(ARM64_QEMU)" >/dev/null
	cmake --build build-arm64/lorvane -j $(JOBS) --target byte_search_test scan_test
	ctest --test-dir build-arm64/lorvane -j $(JOBS) --output-on-failure -R '^(kernels|block_scan)\.'

bench: build kernel-variants no-ring
	bench/run

# The program with its search kernel fixed, for the benchmark's rows side by side.
KERNEL_VARIANTS := portable sse2 avx2
kernel-variants:
	for kernel in $(KERNEL_VARIANTS); do \
	  cmake -S . -B build-kernel-$$kernel -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	    -DLORVANE_KERNEL=$$kernel >/dev/null && \
	  cmake --build build-kernel-$$kernel -j $(JOBS) --target lorvane || exit 1; \
	done

bench-quick: build no-ring
	bench/run --quick

# The program without the look-ahead ring, for the benchmark's warm row beside this one.
no-ring:
	cmake -S . -B build-no-ring -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DLORVANE_RING=OFF >/dev/null
	cmake --build build-no-ring -j $(JOBS) --target lorvane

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

# The Debian package, by dpkg-buildpackage from a copy of the tree, its tests run unless
# DEB_BUILD_OPTIONS holds nocheck: build/package/lorvane_<version>_<arch>.deb.
package:
	tools/build_package.sh . build/package

# Formatting and static analysis of the sources, and the manual page.
lint:
	cmake --preset release
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')
	clang-tidy -p build --quiet $$(git ls-files 'src/*.cpp')
	groff -man -ww -z man/lorvane.1 man/lorvane-parallel.1

clean:
	rm -rf build build-debug build-asan build-fuzz build-kernel-* build-arm64 build-no-ring
