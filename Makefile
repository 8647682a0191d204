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
# make install: PREFIX=/usr/local by default, DESTDIR for staging; SYSTEM_MANIFESTS=OFF leaves out
# the browsers' system folders under /etc (an install without root rights then registers per
# user with `label-helper install`).
PREFIX ?= /usr/local
SYSTEM_MANIFESTS ?= ON
PACKAGE_BUILD ?= build-deb

.PHONY: all helper test unit check demo demo-session bench clean configure fuzz install package

all: helper

configure:
ifeq ($(STATIC),1)
	@test -f $(BUILD)/static-deps/lib/libspng.a || STATIC=1 STATIC_BUILD=$(BUILD) script/setup
endif
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

helper: configure
	ninja -C $(BUILD) helper

test: configure
	script/run-tests $(BUILD)

# The unit tests alone: no child process, no CUPS, done in seconds.
unit: configure
	ninja -C $(BUILD) helper_unit_tests
	ctest --test-dir $(BUILD) -L unit -j2 --output-on-failure

# Every ctest test but the long soak sessions, against the private CUPS scheduler (which must
# start): the unit and process tests in minutes, without the sanitizer, fuzz, browser and package
# runs of `make test`.
check: configure
	ninja -C $(BUILD) helper helper_tests
	script/with-cupsd ctest --test-dir $(BUILD) -LE soak -j2 --output-on-failure

demo: helper
	script/demo-browser $(BUILD)/helper
	script/demo-driverless $(BUILD)/helper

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

# The executable in PREFIX/libexec/label-helper, the command PREFIX/bin/label-helper and the host
# manifests naming the executable (see the install block of CMakeLists.txt).
install:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  -DHELPER_SYSTEM_MANIFESTS=$(SYSTEM_MANIFESTS) >/dev/null
	ninja -C $(BUILD) helper host_manifest
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# The Debian package from debian/, built in $(PACKAGE_BUILD); the .deb lands there.
package:
	script/package $(PACKAGE_BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-libcxx $(PACKAGE_BUILD) $(FUZZ_BUILD) $(STATIC_BUILD)
