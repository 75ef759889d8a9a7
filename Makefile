# The two commands a newcomer needs: `make demo` and `make test`.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
DEMO_DIR ?= demo-machine

# Every Debian package the build, the tests and the demo need.
DEB_PACKAGES := cmake ninja-build pkgconf g++ qt6-base-dev libssl-dev libcli11-dev \
  nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev libusb-1.0-0-dev libudev-dev \
  libblkid-dev dosfstools mtools xorriso xvfb xauth imagemagick fonts-wqy-microhei \
  qt6-translations-l10n clang-format qemu-system-x86 busybox-static cpio

.PHONY: deps build test demo bench format clean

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

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
