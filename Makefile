# make demo: set everything up, build, run the example.
# make test: every test (CI runs exactly this).
# make check: the engine tests and the Python tests, the loop after a change.
# make help: every target, one line each.

VENV        := .venv
PY          := $(VENV)/bin/python
CMAKE       := $(VENV)/bin/cmake
NINJA       := $(CURDIR)/$(VENV)/bin/ninja
ENGINE_DIR  := build/engine-tests
JOBS        ?= 2

# Everything `make test` runs, in this order; each target is defined here or
# in the mk/ file of its kind.
TEST_TARGETS := engine-tests valgrind pytest demo ct-check install-test glibc-2.31-test musl-test arm64-test \
                sdist-test \
                browser-test fuzz asan-engine-tests asan-pytest tsan-pytest stress

# libsodium 1.0.20, built once from a pinned archive into the user's cache by
# tools/bootstrap-libsodium, which prints its prefix (at once when cached).
# Every CMake build directory, the module's included, is configured with it;
# the script runs when a recipe runs, never when make reads this file.
SODIUM_PREFIX   = $$(tools/bootstrap-libsodium --python $(CURDIR)/$(PY))
SODIUM_DEFINE   = -DZEDOZUZEV_SODIUM_PREFIX="$(SODIUM_PREFIX)"
# The same for the builds pip drives through scikit-build-core.
SODIUM_SETTING  = -C cmake.define.ZEDOZUZEV_SODIUM_PREFIX="$(SODIUM_PREFIX)"

.PHONY: demo test check help setup toolchains build engine-tests valgrind pytest clean

demo: build  ## build, then run examples/quickstart.py
	$(PY) examples/quickstart.py

test: $(TEST_TARGETS)  ## every suite, as CI runs it

check: engine-tests pytest  ## the engine tests and the Python tests (a few minutes on a warm tree)

help:  ## this list
	@awk 'match($$0, /^[a-z][a-z0-9-]*:.*## /) { \
	  split($$0, parts, ":"); sub(/.*## /, ""); printf "  %-18s %s\n", parts[1], $$0 }' \
	  $(MAKEFILE_LIST)

setup: $(VENV)/.ready  ## system packages, the free-threaded interpreter and .venv

# System packages, the free-threaded interpreter (found or built once into the
# user's cache), the virtual environment with the build and test tools, and
# libsodium (built once into the same cache).
$(VENV)/.ready: requirements-dev.txt tools/bootstrap-python tools/bootstrap-libsodium tools/install-system-deps
	tools/install-system-deps
	@interpreter="$$(tools/bootstrap-python)" && \
	  if [ ! -x $(PY) ] || [ "$$($(PY) -c 'import sys; print(sys._base_executable)')" != "$$interpreter" ]; then \
	    echo "creating $(VENV) from $$interpreter"; "$$interpreter" -m venv --clear $(VENV); fi
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	tools/bootstrap-libsodium --python $(PY) >/dev/null
	touch $@

# Incremental: scikit-build-core keeps its CMake tree under build/.
build: setup  ## the module, installed into .venv
	$(PY) -m pip install -q --no-build-isolation --no-deps $(SODIUM_SETTING) .

$(ENGINE_DIR)/build.ninja: $(VENV)/.ready CMakeLists.txt
	$(CMAKE) -S . -B $(ENGINE_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) \
	  -DZEDOZUZEV_BUILD_MODULE=OFF -DZEDOZUZEV_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) $(SODIUM_DEFINE)

engine-tests: $(ENGINE_DIR)/build.ninja  ## the engine and binding tests (GoogleTest, ctest)
	$(CMAKE) --build $(ENGINE_DIR) -j $(JOBS)
	cd $(ENGINE_DIR) && $(CURDIR)/$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

valgrind: engine-tests  ## the engine tests under memcheck
	valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
	  $(ENGINE_DIR)/engine_tests --gtest_brief=1

pytest: build  ## the Python tests of the module
	$(PY) -m pytest -q tests/python

clean:  ## remove build/
	rm -rf build

-include mk/*.mk

# Everything the suites build with that is built or installed once, outside
# the clone: Debian's packages, the five interpreters (native, glibc 2.31,
# musl, aarch64, ThreadSanitizer) and the venvs made from them, zig, the
# three libsodium builds and the offline wheelhouses. `make test` makes each
# where it is first needed, one after another; `make -j2 toolchains` makes
# them side by side, the ThreadSanitizer interpreter (the longest) first.
# This is how a CI run starts: on a warm cache it finds them all at once.
# (After the mk/ files, whose names it uses.)
TOOLCHAINS := $(TSAN_VENV)/.ready $(VENV)/.ready toolchain-browser $(ARM64_BUILD_VENV)/.ready \
              toolchain-arm64-sodium toolchain-bullseye $(MUSL_BUILD_VENV)/.ready toolchain-musl \
              $(WHEELHOUSE)/.ready $(GLIBC_231_WHEELHOUSE)/.ready
toolchains: $(TOOLCHAINS)  ## every interpreter, compiler and library the suites use (make -j2 toolchains)

.PHONY: toolchain-browser toolchain-arm64-sodium toolchain-bullseye toolchain-musl
toolchain-browser:
	@tools/install-system-deps $(BROWSER_PACKAGES)
toolchain-arm64-sodium: $(ARM64_BUILD_VENV)/.ready
	@tools/bootstrap-libsodium --python $(PY) --arm64 >/dev/null
toolchain-bullseye:
	@tools/bootstrap-python --bullseye >/dev/null
toolchain-musl: setup
	@tools/install-system-deps musl-tools
	@tools/bootstrap-libsodium --python $(PY) --musl >/dev/null
	@tools/bootstrap-zig --python $(PY) >/dev/null
