# Two commands set everything up on a fresh machine:
#   make run    installs what is missing, builds, runs the simulator on the demo plant
#   make test   installs what is missing, builds, runs every test (also under sanitizers)

JOBS ?= $(shell nproc)
RELEASE := build/release
# The programs alone, optimised, without tests and benchmarks: what run, demo and package use.
RUN := build/run
# Where run and demo put the plant: the controller's UDP port and the monitor's port.
PORT ?= 2000
MONITOR_PORT ?= 7777

.PHONY: deps build build-run tools run demo package node-types test test-debug test-asan test-tsan \
  build-debug build-asan build-tsan bench fuzz clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Every program, optimised, in build/run: what run and demo start and what README's commands
# use (a first build takes a few minutes; see README). `make tools` is the same.
PROGRAMS := simulator demo-controller plant-test plant-record derive-structure iolink
build-run: deps
	@cmake --preset run >/dev/null
	@cmake --build --preset run -j $(JOBS) --target $(PROGRAMS)

tools: build-run

# The simulator writes its log to /zebctl/log; make sure that folder can be written.
run: build-run
	@mkdir -p /zebctl/log 2>/dev/null || sudo mkdir -p /zebctl/log
	@[ -w /zebctl/log ] || sudo chown "$$(id -u):$$(id -g)" /zebctl/log
	@echo "monitor: http://localhost:$(MONITOR_PORT)/  (I/O link: UDP port $(PORT); Ctrl-C stops)"
	cd examples/demo && ../../$(RUN)/simulator --structure-hjson structure.hjson \
	  --port $(PORT) --monitor-port $(MONITOR_PORT)

# The simulator and the demo controller together: watch batches run in the monitor.
demo: build-run
	@mkdir -p /zebctl/log 2>/dev/null || sudo mkdir -p /zebctl/log
	@[ -w /zebctl/log ] || sudo chown "$$(id -u):$$(id -g)" /zebctl/log
	@PORT=$(PORT) MONITOR_PORT=$(MONITOR_PORT) scripts/run-demo $(RUN)

# Regenerates the reference of node types from the class table.
node-types: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS) --target node-types
	build/debug/node-types docs/node-types.md

# A Debian package of the programs, the monitor's files and the service units, in build/run.
package: deps
	@cmake --preset run >/dev/null
	@cmake --build --preset run -j $(JOBS) --target package

# Every test, in three trees: debug (every test once, the long whole-plant runs included),
# asan-ubsan (the unit tests and the short whole-program tests under AddressSanitizer and
# UndefinedBehaviorSanitizer) and tsan (the Concurrency tests under ThreadSanitizer).
# The debug tree's whole-program tests mostly wait on the plant's real time, so the sanitizer
# trees build beside them, at a lower priority (nice) that leaves the running plants the CPU
# they need (`make test NICE=` builds them at full priority); the asan tests run while the
# tsan tree builds.
test: deps
	@$(MAKE) --no-print-directory -j 3 --output-sync=target ZEB_STAGED=1 test-debug test-asan test-tsan

ifdef ZEB_STAGED
NICE ?= nice -n 10
build-asan: | build-debug
build-tsan: | build-asan
endif

# Each build makes only what its tests run: the debug tree every program and test; the tsan
# tree the Concurrency tests alone.
build-debug: deps
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

build-asan: deps
	@cmake --preset asan-ubsan >/dev/null
	@$(NICE) cmake --build --preset asan-ubsan -j $(JOBS)

build-tsan: deps
	@cmake --preset tsan >/dev/null
	@$(NICE) cmake --build --preset tsan -j $(JOBS) --target concurrency_tests

# ctest runs the parts of the test binaries side by side; the whole-plant runs (label
# plant_runs) take turns among themselves (RESOURCE_LOCK plant_programs, see CMakeLists.txt).
test-debug: build-debug
	ctest --test-dir build/debug --output-on-failure -j 2

# The long whole-plant runs (label plant_runs) are left to the debug tree.
test-asan: build-asan
	ctest --test-dir build/asan-ubsan --output-on-failure -j 2 --label-exclude plant_runs

# ThreadSanitizer runs the tests that exercise several threads at once.
test-tsan: build-tsan
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" build/tsan/concurrency_tests --gtest_filter='*Concurrency*'

# Every benchmark, then one table of the figures and their goals (about 6 minutes; the monitor
# port 7777 must be free).
bench: build
	bench/run-all $(RELEASE)

# libFuzzer targets (clang), each for FUZZ_SECONDS; not part of `make test`.
FUZZ := build/fuzz
FUZZ_SECONDS ?= 30
FUZZ_TARGETS := hjson_fuzz packet_fuzz ini_fuzz literal_fuzz monitor_path_fuzz record_stream_fuzz \
  batch_records_fuzz placements_fuzz link_peer_fuzz
fuzz: deps
	@cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZEB_FUZZ=ON -DZEB_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ) -j $(JOBS) --target $(FUZZ_TARGETS)
	@for t in $(FUZZ_TARGETS); do \
	  echo "== $$t for $(FUZZ_SECONDS) s"; mkdir -p $(FUZZ)/corpus/$$t; \
	  $(FUZZ)/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(FUZZ)/corpus/$$t || exit 1; \
	done

clean:
	rm -rf build

# The monitor's screenshots in docs/images (monitor.png, schematic.png): the demo plant with the
# demo controller on free ports, shown in headless chromium while a batch doses (about a minute).
.PHONY: screenshots
screenshots: build-run
	@scripts/screenshots $(RUN)
