# Front door: `make run` builds and runs the example, `make test` builds and runs every test.
BUILD_DIR := build
JOBS := $(shell nproc)

.PHONY: build run test bench bench-quick clean

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	cd examples && ../$(BUILD_DIR)/lorvane

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	bench/run

bench-quick: build
	bench/run --quick

clean:
	rm -rf $(BUILD_DIR)
