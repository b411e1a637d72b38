# The two commands of the README. Each one installs what it needs first.
JOBS ?= $(shell nproc)

.PHONY: run test test-dev bench setup build-release build-test build-dev clean

setup:
	@bash scripts/setup

# The presets build with Ninja; a build directory an older checkout configured with
# another generator is made afresh rather than refused by CMake.
define fresh_generator
	@if [ -f build/$(1)/CMakeCache.txt ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$$' build/$(1)/CMakeCache.txt; \
	  then rm -rf build/$(1); fi
endef

# A local build: it trusts the test keys (see the README for a deployment build).
build-release: setup
	$(call fresh_generator,release)
	cmake --preset release -DTARVEXO_ALLOW_TEST_KEYS=ON >/dev/null
	cmake --build --preset release -j $(JOBS) --target tarvexo-agent

# The tests run in one build, under AddressSanitizer and UndefinedBehaviorSanitizer:
# the agent binary the whole-binary tests start is sanitized too, and every fuzz
# target replays its corpus there. What the sanitizers cannot measure (the
# collector's memory) is measured on the release binary, built first.
build-test: build-release
	$(call fresh_generator,asan)
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# A plain debug build with the same tests, for a debugger or a quicker edit loop.
build-dev: setup
	$(call fresh_generator,dev)
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

run: build-release
	./build/release/src/tarvexo-agent --once

# The include check first: it takes a second and names every include line that uses
# an area its file's area does not declare (cmake/Areas.cmake, DESIGN.md). Then the
# macOS build is type-checked against the macOS SDK's headers, and the suite runs.
test: build-test
	python3 scripts/check-includes
	python3 scripts/check-macos -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-dev: build-dev
	python3 scripts/check-includes
	python3 scripts/check-macos -j $(JOBS)
	ctest --preset dev -j $(JOBS)

# The collectors' throughput through the whole process, beside rsyslogd and nfcapd
# (run as root: it takes a private network namespace), on a quiet machine and then
# beside a neighbour that keeps four cores busy, and the peer cache's package stream
# beside nginx.
bench: setup
	bash scripts/bench-setup
	$(call fresh_generator,release)
	cmake --preset release -DTARVEXO_ALLOW_TEST_KEYS=ON >/dev/null
	cmake --build --preset release -j $(JOBS) --target tarvexo-agent tarvexo_collector_throughput \
	  tarvexo_peer_cache_stream_bench
	./build/release/bench/tarvexo_collector_throughput --agent build/release/src/tarvexo-agent
	./build/release/bench/tarvexo_collector_throughput --agent build/release/src/tarvexo-agent --busy 4
	./build/release/bench/tarvexo_peer_cache_stream_bench --benchmark_repetitions=8 \
	  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

clean:
	rm -rf build
