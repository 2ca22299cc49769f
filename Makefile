# The two entry points of the project; see README.md.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# The project's own warnings are errors here, as in CI; WERROR=OFF relaxes that.
WERROR ?= ON

.PHONY: setup configure build run test clean fuzz

setup:
	scripts/setup.sh

# JOBS reaches llama.cpp's build too, whose own ninja shares no job server with ours.
configure: setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO_WERROR=$(WERROR) \
	  -DTAVRO_LLAMA_JOBS=$(JOBS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only what the program needs (the target run_deps), so a first run waits for no test.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target run_deps
	$(BUILD_DIR)/shell/tavro

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The legacy Office readers under a fuzzer and the sanitizers, FUZZ_SECONDS per target, in
# build-fuzz/ (packages in fuzz/debian-packages.txt, see fuzz/run.sh). `make test` runs
# the same targets for a few seconds each, without the sanitizers.
FUZZ_SECONDS ?= 60
fuzz: setup
	FUZZ_JOBS=$(JOBS) fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD_DIR) build-fuzz
