# Two commands set everything up on a fresh machine:
#   make run    installs what is missing, builds, runs the simulator on the demo plant
#   make test   installs what is missing, builds, runs every test (also under sanitizers)

JOBS ?= $(shell nproc)
RELEASE := build/release

.PHONY: deps build run test test-release test-asan test-tsan bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# The simulator writes its log to /zebctl/log; make sure that folder can be written.
run: build
	@mkdir -p /zebctl/log 2>/dev/null || sudo mkdir -p /zebctl/log
	@[ -w /zebctl/log ] || sudo chown "$$(id -u):$$(id -g)" /zebctl/log
	@echo "monitor: http://localhost:7777/  (I/O link: UDP port 2000; Ctrl-C stops)"
	cd examples/demo && ../../$(RELEASE)/simulator --structure-hjson structure.hjson

test: test-release test-asan test-tsan

test-release: build
	ctest --test-dir $(RELEASE) --output-on-failure -j 2

test-asan: deps
	@cmake --preset asan-ubsan >/dev/null
	@cmake --build --preset asan-ubsan -j $(JOBS)
	ctest --test-dir build/asan-ubsan --output-on-failure -j 2

# ThreadSanitizer runs the tests that exercise several threads at once.
test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target zeblib_tests zebsimulator_tests
	TSAN_OPTIONS="halt_on_error=1" build/tsan/zeblib_tests --gtest_filter='*Concurrency*'
	TSAN_OPTIONS="halt_on_error=1" build/tsan/zebsimulator_tests --gtest_filter='*Concurrency*'

bench: build
	$(RELEASE)/zeb_bench
	$(RELEASE)/cycle_period examples/demo/structure.hjson 10
	bench/program_cpu.sh $(RELEASE)/simulator examples/demo/structure.hjson 10

clean:
	rm -rf build
