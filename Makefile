# Day-to-day entry points. `make` builds build/helper; the scripts in script/ install what a
# fresh machine lacks and then call these targets.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all helper test unit demo demo-session bench clean configure fuzz

all: helper

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

helper: configure
	ninja -C $(BUILD) helper

test: configure
	ninja -C $(BUILD)
	script/run-tests $(BUILD)

# The unit tests alone: no child process, no CUPS, done in seconds.
unit: configure
	ninja -C $(BUILD) helper_unit_tests
	ctest --test-dir $(BUILD) -L unit -j2 --output-on-failure

demo: helper
	script/demo-browser $(BUILD)/helper

# One framed host session without a browser, each request and reply shown decoded.
demo-session: helper
	script/demo-session $(BUILD)/helper

bench: configure
	ninja -C $(BUILD) helper helper_bench
	script/run-bench $(BUILD)

# Every fuzz target for FUZZ_SECONDS each, one after the other: FUZZ_SECONDS=600 make fuzz.
fuzz:
	script/run-fuzz $(FUZZ_BUILD) -max_total_time=$(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan $(FUZZ_BUILD)
