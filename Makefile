# Day-to-day entry points. `make` builds build/helper; the scripts in script/ install what a
# fresh machine lacks and then call these targets.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all helper test demo bench clean configure

all: helper

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

helper: configure
	ninja -C $(BUILD) helper

test: configure
	ninja -C $(BUILD)
	script/run-tests $(BUILD)

demo: helper
	script/demo-session $(BUILD)/helper

bench: configure
	ninja -C $(BUILD) helper helper_bench
	script/run-bench $(BUILD)

clean:
	rm -rf $(BUILD) build-asan
