# The two commands of the README: `make run` boots the system in QEMU with the
# example configuration, `make check` builds everything and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build check run clean setup

all: build

# Installs what a fresh Debian 12 machine lacks; the stamp keeps later runs fast.
$(BUILD)/.setup-done: tools/setup.sh
	@bash tools/setup.sh
	@mkdir -p $(BUILD) && touch $@

setup: $(BUILD)/.setup-done

$(BUILD)/CMakeCache.txt: CMakeLists.txt | $(BUILD)/.setup-done
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/.setup-done $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

run: build
	bash tools/run.sh

clean:
	rm -rf $(BUILD)
