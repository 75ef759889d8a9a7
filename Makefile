# The two commands a newcomer needs: `make demo` and `make test`.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
DEMO_DIR ?= demo-machine

# Every Debian package the build, the tests and the demo need.
DEB_PACKAGES := cmake ninja-build pkgconf g++ qt6-base-dev libssl-dev libcli11-dev \
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libusb-1.0-0-dev libudev-dev \
  libblkid-dev dosfstools mtools xorriso xvfb xauth imagemagick fonts-wqy-microhei \
  qt6-translations-l10n clang-format qemu-system-x86 busybox-static cpio \
  clang-14 libclang-rt-14-dev

.PHONY: deps build test demo bench format clean fuzz

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -q && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends \
	    -o DPkg::Lock::Timeout=600 $$missing; \
	fi

build: deps
	cmake --preset $(PRESET)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD_DIR)/bench/quorvan_bench
	QT_QPA_PLATFORM=offscreen $(BUILD_DIR)/bench/quorvan_ui_bench
	bench/areas_bench.sh $(BUILD_DIR)/src/cli/quorvan

demo: build
	@scripts/demo.sh $(BUILD_DIR) $(DEMO_DIR)

# Each libFuzzer target runs FUZZ_SECONDS from the seeds in fuzz/corpus/NAME; what it finds goes
# to build/fuzz/corpus/NAME, a crashing input to build/fuzz/crash-NAME-*.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := inquiry_smi block_decode fat_geometry machine_loader usbip_request hex_input

fuzz: deps
	cmake --preset fuzz
	cmake --build build/fuzz --target fuzzers -j $(JOBS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  build/fuzz/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	    -print_final_stats=1 -artifact_prefix=build/fuzz/crash-$$t- \
	    build/fuzz/corpus/$$t fuzz/corpus/$$t 2>build/fuzz/$$t.log || \
	    { tail -40 build/fuzz/$$t.log; exit 1; }; \
	  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' build/fuzz/$$t.log; \
	done

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
