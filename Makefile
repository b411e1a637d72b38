# The two commands of the README. Each one installs what it needs first.
JOBS ?= $(shell nproc)

.PHONY: run test setup build-release build-dev clean

setup:
	@bash scripts/setup

# A local build: it trusts the test keys (see the README for a deployment build).
build-release: setup
	cmake --preset release -DTARVEXO_ALLOW_TEST_KEYS=ON >/dev/null
	cmake --build --preset release -j $(JOBS) --target tarvexo-agent

build-dev: setup
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

run: build-release
	./build/release/src/tarvexo-agent --once

test: build-dev
	ctest --preset dev -j $(JOBS)

clean:
	rm -rf build
