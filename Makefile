# The project's commands. Each one installs what is missing, configures and builds
# incrementally, then does its job.

JOBS        ?= $(shell nproc)
BUILD       ?= build
ASAN_BUILD  ?= build-asan
TSAN_BUILD  ?= build-tsan
BENCH_BUILD ?= build-bench
FUZZ_BUILD  ?= build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_GEN   := -G Ninja
CTEST_FLAGS := --output-on-failure -j $(JOBS) --no-tests=error
# Without a display make run renders the demo, which needs only these; the test suites are
# built by make test.
RUN_TARGETS := vesk_probe render organ_param_dat

.PHONY: all deps build run test test-normal test-asan test-tsan bench fuzz clean

all: build

deps:
	@scripts/install-deps

# Debug line tables (-g1) give every frame of a backtrace or debugger its file and line, at a
# fraction of the build time of full debug information.
$(BUILD)/build.ninja: | deps
	@echo "== configuring $(BUILD) (first time only)"
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: deps $(BUILD)/build.ninja
ifeq ($(strip $(DISPLAY)),)
	@echo "== no display (DISPLAY is not set): the organ cannot open its window, so the built-in demo is rendered instead"
	@echo "== building the start-up probe, the renderer and the organ's data"
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@echo "== start-up probe"
	$(BUILD)/tools/vesk_probe
	@echo "== rendering the built-in demo to $(BUILD)/demo.wav"
	$(BUILD)/tools/render --demo --out $(BUILD)/demo.wav
else
	@echo "== building the organ"
	cmake --build $(BUILD) -j $(JOBS) --target sorvanta
	$(BUILD)/standalone/sorvanta
endif

test: test-normal test-asan test-tsan

test-normal: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

# The instrumented builds build what their tests run, nothing else, with debug line tables
# (-g1): enough for the file and line of every frame a sanitizer reports, at a fraction of
# the cost of full debug information. The framework is not instrumented there, so both link
# the normal build's framework library instead of compiling their own.
test-asan: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vesk_juce
	@[ -f $(ASAN_BUILD)/build.ninja ] || cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DVESK_SANITIZE=ON \
	  -DVESK_JUCE_PREBUILT=$(abspath $(BUILD))/plugin/libvesk_juce.a
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest $(CTEST_FLAGS)

test-tsan: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target vesk_juce
	@[ -f $(TSAN_BUILD)/build.ninja ] || cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	  -DVESK_TSAN=ON -DVESK_JUCE_PREBUILT=$(abspath $(BUILD))/plugin/libvesk_juce.a
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest $(CTEST_FLAGS)

bench: deps
	@[ -f $(BENCH_BUILD)/build.ninja ] || cmake -S . -B $(BENCH_BUILD) $(CMAKE_GEN) \
	  -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@scripts/run-benchmarks $(BENCH_BUILD)

# Every target runs FUZZ_SECONDS from the committed seeds and what it found before, JOBS targets
# at a time; undefined behaviour stops a target as a crash does.
fuzz: deps
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) \
	  $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_TESTS=OFF -DVESK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
