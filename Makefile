# The two commands of the README: `make run` boots the system in QEMU with the
# example configuration, `make check` builds everything and runs every test.
# `make demo` builds only what `make run` boots: the image and the two test
# guests, not the host tests. `make format-check` names the C and C++ files
# that differ from .clang-format, `make format` rewrites them.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build demo check run clean distclean setup format format-check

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

demo: $(BUILD)/.setup-done $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target quorvane.elf qv_mb_guests

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

format-check format: $(BUILD)/.setup-done $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) --target $@

run: demo
	bash tools/run.sh

# The third-party downloads under $(BUILD)/deps (pinned by tools/deps.sha256)
# outlast `make clean`, so that a rebuild needs no network; `make distclean`
# removes them too.
clean:
	@if [ -d $(BUILD) ]; then find $(BUILD) -mindepth 1 -maxdepth 1 ! -name deps -exec rm -rf {} +; fi

distclean:
	rm -rf $(BUILD)
