# The two commands a newcomer needs: `make demo` and `make test`.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)
DEMO_DIR ?= demo-machine

# The Debian packages, by what needs them. `make demo` installs the first two lists only; `make
# deps` (and so `make test`) all four.
# Running the two programs: the SVG icon plug-in, Qt's own Chinese texts, a Chinese font, the
# TOML reader of provisioning recipes.
RUN_PACKAGES := libqt6svg6 qt6-translations-l10n fonts-wqy-microhei libtomlplusplus3
# Building them.
BUILD_PACKAGES := cmake ninja-build pkgconf g++ qt6-base-dev libssl-dev libcli11-dev \
  nlohmann-json3-dev libusb-1.0-0-dev libudev-dev libblkid-dev libtomlplusplus-dev
# Building and running the tests and benchmarks: the FAT and ISO tools that check our volumes,
# the virtual machine of the vm test, the validators and tools of the install and package test,
# GNU time for the side-by-side benchmark, a private D-Bus and python-dbusmock playing udisks2.
TEST_PACKAGES := libgtest-dev libgmock-dev libbenchmark-dev dosfstools mtools xorriso \
  qemu-system-x86 busybox-static cpio desktop-file-utils appstream zsh groff-base dpkg-dev time \
  dbus-daemon python3-dbusmock
# Developer tools: formatting, the screenshot script, the fuzzers (clang with libFuzzer).
DEV_PACKAGES := clang-format xvfb xauth imagemagick clang-14 libclang-rt-14-dev

# Installs the Debian packages of the lists given that are missing (asks sudo when not root).
define install_packages
@missing=$$(for p in $(1); do \
    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
  done); \
if [ -n "$$missing" ]; then \
  echo "Installing:" $$missing; \
  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
  $$SUDO apt-get update -q && \
  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 $$missing; \
fi
endef

.PHONY: deps deps-demo build test demo package install bench compare format clean fuzz

deps:
	$(call install_packages,$(RUN_PACKAGES) $(BUILD_PACKAGES) $(TEST_PACKAGES) $(DEV_PACKAGES))

deps-demo:
	$(call install_packages,$(RUN_PACKAGES) $(BUILD_PACKAGES))

build: deps
	cmake --preset $(PRESET) -DQUORVAN_BUILD_TESTS=ON -DQUORVAN_BUILD_BENCH=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD_DIR)/bench/quorvan_bench
	QT_QPA_PLATFORM=offscreen $(BUILD_DIR)/bench/quorvan_ui_bench
	bench/areas_bench.sh $(BUILD_DIR)/src/cli/quorvan
	bench/provision_bench.sh $(BUILD_DIR)/src/cli/quorvan

# quorvan beside dd, cp and mkfs.fat in one run (a few minutes, about 16 GB of scratch space):
# the table of README's Performance section.
compare: build
	bench/compare.sh $(BUILD_DIR)/src/cli/quorvan

# The demo builds the two programs only, without the tests and benchmarks.
demo: deps-demo
	cmake --preset $(PRESET) -DQUORVAN_BUILD_TESTS=OFF -DQUORVAN_BUILD_BENCH=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quorvan QuorvanManageTool
	@scripts/demo.sh $(BUILD_DIR) $(DEMO_DIR)

# The Debian package of both programs, in $(BUILD_DIR).
package: build
	cmake --build $(BUILD_DIR) --target package

# Installs both programs and their files under PREFIX (default /usr/local; DESTDIR is honoured).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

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
