# Day-to-day entry points. `make` builds build/helper; the scripts in script/ install what a
# fresh machine lacks and then call these targets. `make STATIC=1 ...` does the same for the
# static-pie executable in build-static/ (`make STATIC=1 test` runs every test against it).
STATIC ?=
ifeq ($(STATIC),1)
BUILD ?= build-static
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHELPER_STATIC=ON
else
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif
STATIC_BUILD ?= build-static
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all helper test unit demo demo-session bench clean configure fuzz

all: helper

configure:
ifeq ($(STATIC),1)
	@test -f $(BUILD)/static-deps/lib/libspng.a || STATIC=1 STATIC_BUILD=$(BUILD) script/setup
endif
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

# Every benchmark against this build, with the static build's helper beside it.
bench: configure
	$(MAKE) STATIC=1 BUILD=$(STATIC_BUILD) helper
	ninja -C $(BUILD) helper helper_bench
	BENCH_HELPER_STATIC=$(abspath $(STATIC_BUILD))/helper script/run-bench $(BUILD)

# Every fuzz target for FUZZ_SECONDS each, one after the other: FUZZ_SECONDS=600 make fuzz.
fuzz:
	script/run-fuzz $(FUZZ_BUILD) -max_total_time=$(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-asan $(FUZZ_BUILD) $(STATIC_BUILD)
