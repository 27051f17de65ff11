# Entry points. All but `build` install missing Debian packages first (scripts/bootstrap);
# `build` is the edit-compile loop and leaves the machine alone.
.PHONY: all bootstrap build test test-linux asan tsan bench demo windows windows-dist fuzz package clean

JOBS ?= $(shell nproc)

all: build

bootstrap:
	@./scripts/bootstrap

build:
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

test-linux: bootstrap build
	@ctest --preset default

asan: bootstrap
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan

tsan: bootstrap
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan

# Every test: the Linux build, the same suite under AddressSanitizer + UBSan, and
# whatever further suites the checks below add.
test: test-linux asan
	@./scripts/test-extra

bench: bootstrap build
	@./scripts/run-bench build/default

# Only what the demo runs: the library and the tool.
demo: bootstrap
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target qvreimport
	@./scripts/demo build/default

# libFuzzer targets, each run for FUZZ_SECONDS (default 60).
FUZZ_SECONDS ?= 60
fuzz: bootstrap
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ./scripts/fuzz

# Debian packages (library, -dev, tool) into build/default/packages.
package: bootstrap build
	@cd build/default && cpack -G DEB -B packages

# The Windows DLL alone, cross-built with MinGW-w64 (build/windows/QVReImport.dll).
windows: bootstrap
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS) --target QVReImport

# The zip for Windows integrators (DLL, header, .def, MSVC and MinGW import libraries,
# qvreimport.exe, README, checksums) into build/windows/dist.
windows-dist: bootstrap
	@JOBS=$(JOBS) ./scripts/windows-dist build/windows

clean:
	rm -rf build
