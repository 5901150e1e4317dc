# Reliability suites: libFuzzer targets, the engine tests and the pytest suite
# under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests on a
# ThreadSanitizer interpreter, and a long stress run.
#
#   make fuzz [FUZZ_SECONDS=N]  every fuzz target for N seconds (default 60)
#   make fuzz-coverage          line coverage of src/ reached by the fuzz corpora
#   make asan-engine-tests      engine and binding tests, GCC ASan + UBSan
#   make asan-pytest            pytest suite, extension built with ASan + UBSan
#   make tsan-pytest            threaded tests, ThreadSanitizer interpreter
#   make stress [STRESS_OPS=N]  mixed operations on several threads, RSS checked

.PHONY: fuzz fuzz-build fuzz-coverage clang-tools asan-engine-tests asan-pytest \
        tsan-canary tsan-pytest stress

CLANG_PACKAGES := clang-19 libclang-rt-19-dev llvm-19
# The stress run: operations and threads of the plain run, and the shorter
# run on the ThreadSanitizer interpreter.
STRESS_OPS      ?= 1000000
STRESS_THREADS  ?= 4
TSAN_STRESS_OPS ?= 20000
# UndefinedBehaviorSanitizer reports stay recoverable at build time;
# UBSAN_OPTIONS makes every report fatal.
GCC_SANITIZE   := -fsanitize=address,undefined -fno-omit-frame-pointer -g
UBSAN_FATAL    := halt_on_error=1:print_stacktrace=1

clang-tools:  ## clang-19 and its runtimes, for the fuzzers and ThreadSanitizer
	tools/install-system-deps $(CLANG_PACKAGES)

# ---- fuzzing -------------------------------------------------------------------

FUZZ_DIR      := build/fuzz
FUZZ_SECONDS  ?= 60
# One target per fuzz/fuzz_<name>.cpp; its options (longest input, sources
# its coverage is reported for) are in fuzz/fuzz_<name>.options.
FUZZ_TARGETS  := $(patsubst fuzz/fuzz_%.cpp,%,$(wildcard fuzz/fuzz_*.cpp))
# $(call fuzz_option,NAME,TARGET): the option NAME of fuzz target TARGET.
fuzz_option    = $$(sed -n 's/^$(1) = //p' fuzz/fuzz_$(2).options)

# The fuzzers are targets of the top-level build, linking the same engine
# target as the module and the tests, instrumented throughout.
FUZZ_CONFIGURE = $(CMAKE) -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZEDOZUZEV_BUILD_MODULE=OFF -DZEDOZUZEV_BUILD_FUZZERS=ON $(SODIUM_DEFINE)

$(FUZZ_DIR)/build.ninja: $(VENV)/.ready CMakeLists.txt fuzz/CMakeLists.txt | clang-tools
	$(FUZZ_CONFIGURE) -B $(FUZZ_DIR)

fuzz-build: $(FUZZ_DIR)/build.ninja  ## the libFuzzer targets (clang, ASan + UBSan)
	$(CMAKE) --build $(FUZZ_DIR) -j $(JOBS)

# New inputs go to build/fuzz/corpus/<target>; the committed seeds are only read.
# Each target runs on one core, so JOBS of them run at once; a failed one
# does not stop the others, and each one's lines are printed together.
FUZZ_RUNS := $(addprefix fuzz-run-,$(FUZZ_TARGETS))
.PHONY: $(FUZZ_RUNS)
# The build is the runs' prerequisite, made once by the sub-make.
fuzz:  ## every fuzz target for FUZZ_SECONDS (default 60)
	@$(MAKE) --no-print-directory -j $(JOBS) --keep-going --output-sync=target $(FUZZ_RUNS)

$(FUZZ_RUNS): fuzz-run-%: fuzz-build
	@mkdir -p $(FUZZ_DIR)/logs $(FUZZ_DIR)/artifacts $(FUZZ_DIR)/corpus/$*
	@if $(FUZZ_DIR)/fuzz/fuzz_$* -max_total_time=$(FUZZ_SECONDS) -max_len=$(call fuzz_option,max_len,$*) \
	     -timeout=20 -print_final_stats=1 -artifact_prefix=$(FUZZ_DIR)/artifacts/$*- \
	     $(FUZZ_DIR)/corpus/$* fuzz/corpus/$* >$(FUZZ_DIR)/logs/$*.log 2>&1; then \
	  echo "fuzz_$*: $$(grep -E '^#[0-9]+.*DONE' $(FUZZ_DIR)/logs/$*.log | tail -n 1)"; \
	else \
	  echo "fuzz_$*: FAILED, log $(FUZZ_DIR)/logs/$*.log"; tail -n 40 $(FUZZ_DIR)/logs/$*.log; exit 1; \
	fi

# Replays the seeds and whatever `make fuzz` found through a coverage build and
# reports region, line and branch coverage of the sources each target is for.
FUZZ_COV_DIR := build/fuzz-coverage
fuzz-coverage: $(VENV)/.ready | clang-tools  ## line coverage of src/ reached by the fuzz corpora
	$(FUZZ_CONFIGURE) -B $(FUZZ_COV_DIR) -DZEDOZUZEV_FUZZ_COVERAGE=ON
	$(CMAKE) --build $(FUZZ_COV_DIR) -j $(JOBS)
	@rm -f $(FUZZ_COV_DIR)/*.profraw; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  LLVM_PROFILE_FILE=$(FUZZ_COV_DIR)/$$t.profraw $(FUZZ_COV_DIR)/fuzz/fuzz_$$t -runs=0 \
	    $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t >$(FUZZ_COV_DIR)/$$t.log 2>&1 || exit 1; \
	  llvm-profdata-19 merge -sparse $(FUZZ_COV_DIR)/$$t.profraw -o $(FUZZ_COV_DIR)/$$t.profdata; \
	  echo "== fuzz_$$t"; \
	  llvm-cov-19 report $(FUZZ_COV_DIR)/fuzz/fuzz_$$t -instr-profile=$(FUZZ_COV_DIR)/$$t.profdata \
	    $$(for f in $(call fuzz_option,sources,$$t); do echo src/$$f; done) | grep -v -- '^---'; \
	done
	@echo "== fuzz_key_decimal, the parser alone"; \
	  llvm-cov-19 report --show-functions $(FUZZ_COV_DIR)/fuzz/fuzz_key_decimal \
	    -instr-profile=$(FUZZ_COV_DIR)/key_decimal.profdata src/key_material.cpp | grep -E '^Name|parse_decimal_key'

# ---- AddressSanitizer + UndefinedBehaviorSanitizer (GCC) -----------------------

ASAN_ENGINE_DIR := build/engine-asan
ASAN_MODULE_DIR := build/asan-module

$(ASAN_ENGINE_DIR)/build.ninja: $(VENV)/.ready CMakeLists.txt mk/reliability.mk
	$(CMAKE) -S . -B $(ASAN_ENGINE_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) \
	  -DZEDOZUZEV_BUILD_MODULE=OFF -DZEDOZUZEV_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) $(SODIUM_DEFINE) \
	  -DCMAKE_CXX_FLAGS="$(GCC_SANITIZE)" -DCMAKE_EXE_LINKER_FLAGS="$(GCC_SANITIZE)"

# One process per test program (ctest would start one per test case).
asan-engine-tests: $(ASAN_ENGINE_DIR)/build.ninja  ## engine and binding tests, GCC ASan + UBSan
	$(CMAKE) --build $(ASAN_ENGINE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=$(UBSAN_FATAL) \
	  $(ASAN_ENGINE_DIR)/engine_tests --gtest_brief=1
	@echo "binding_tests (interpreter allocations not leak-checked)"
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=$(UBSAN_FATAL) \
	  $(ASAN_ENGINE_DIR)/binding_tests --gtest_brief=1

$(ASAN_MODULE_DIR)/build.ninja: $(VENV)/.ready CMakeLists.txt mk/reliability.mk
	$(CMAKE) -S . -B $(ASAN_MODULE_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) \
	  -DZEDOZUZEV_BUILD_MODULE=ON -DZEDOZUZEV_BUILD_TESTS=OFF -DZEDOZUZEV_STATIC_RUNTIME=OFF \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) $(SODIUM_DEFINE) \
	  -DCMAKE_CXX_FLAGS="$(GCC_SANITIZE)" -DCMAKE_MODULE_LINKER_FLAGS="$(GCC_SANITIZE)"

# The uninstrumented interpreter loads the sanitizer runtime first through
# LD_PRELOAD; its own allocations are not leak-checked. The C++ runtime is
# preloaded after it: the sanitizer looks up the real __cxa_throw when it
# starts, and with libstdc++ arriving only with the module the first C++
# exception the module throws would stop the run. The sanitized module
# shadows the installed one through PYTHONPATH, which child interpreters inherit.
asan-pytest: build $(ASAN_MODULE_DIR)/build.ninja  ## the Python tests, module built with ASan + UBSan
	$(CMAKE) --build $(ASAN_MODULE_DIR) -j $(JOBS)
	@export LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=$(UBSAN_FATAL) \
	  PYTHONPATH=$(CURDIR)/$(ASAN_MODULE_DIR); \
	  $(PY) -c "import zedozuzev, sys; sys.exit(not zedozuzev.__file__.startswith('$(CURDIR)/$(ASAN_MODULE_DIR)/'))" \
	    || { echo "asan-pytest: the sanitized module is not the one imported"; exit 1; }; \
	  $(PY) -m pytest -q -p no:cacheprovider tests/python

# ---- ThreadSanitizer -----------------------------------------------------------

TSAN_VENV       := build/tsan-venv
TSAN_MODULE_DIR := build/tsan-module
TSAN_FLAGS      := -fsanitize=thread -g -O1 -fno-omit-frame-pointer
# Set-up steps run under ThreadSanitizer too; only the test run must be clean.
TSAN_QUIET      := TSAN_OPTIONS=report_bugs=0:exitcode=0

# The interpreter is built once into the user's cache (tools/bootstrap-python
# --tsan, which installs clang itself); its suppression file, CPython's own,
# is kept beside it. Nothing comes before it, so that `make -j2 toolchains`
# starts this longest build at once.
$(TSAN_VENV)/.ready: tools/bootstrap-python
	@interpreter="$$($(TSAN_QUIET) tools/bootstrap-python --tsan)" && \
	  echo "creating $(TSAN_VENV) from $$interpreter" && \
	  $(TSAN_QUIET) "$$interpreter" -m venv --clear $(TSAN_VENV) && \
	  ln -sf "$$(dirname "$$interpreter")/../share/zedozuzev/suppressions_free_threading.txt" \
	    $(TSAN_VENV)/suppressions_free_threading.txt
	$(TSAN_QUIET) $(TSAN_VENV)/bin/python -m pip install -q --disable-pip-version-check pytest
	touch $@

$(TSAN_MODULE_DIR)/build.ninja: $(TSAN_VENV)/.ready CMakeLists.txt mk/reliability.mk | $(VENV)/.ready clang-tools
	$(TSAN_QUIET) $(CMAKE) -S . -B $(TSAN_MODULE_DIR) -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) \
	  -DZEDOZUZEV_BUILD_MODULE=ON -DZEDOZUZEV_BUILD_TESTS=OFF -DZEDOZUZEV_STATIC_RUNTIME=OFF \
	  -DPython_EXECUTABLE=$(CURDIR)/$(TSAN_VENV)/bin/python $(SODIUM_DEFINE) \
	  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=thread"

# Any report stops the interpreter at once (halt_on_error) and fails the run.
# The stress run here is for races only: ThreadSanitizer's own bookkeeping
# grows the resident set, so its RSS limit is left wide (the plain stress run
# is the leak check).
TSAN_ENV := TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/$(TSAN_VENV)/suppressions_free_threading.txt"
TSAN_RUN := $(TSAN_ENV) PYTHONPATH=$(CURDIR)/$(TSAN_MODULE_DIR) $(TSAN_VENV)/bin/python

# The canary: a module with a deliberate race must be reported and stop the run.
TSAN_CANARY := $(TSAN_MODULE_DIR)/canary
tsan-canary: $(TSAN_VENV)/.ready tests/tsan/racy_canary.c | clang-tools  ## a deliberate race must be reported
	@mkdir -p $(TSAN_CANARY)
	@$(TSAN_QUIET) $(TSAN_VENV)/bin/python -c "import sysconfig as s; \
	  print(s.get_path('include'), s.get_config_var('EXT_SUFFIX'))" | { read include suffix; \
	  clang-19 -fsanitize=thread -g -O0 -fPIC -shared -I"$$include" tests/tsan/racy_canary.c \
	    -o $(TSAN_CANARY)/racy_canary$$suffix; }
	@if $(TSAN_ENV) PYTHONPATH=$(CURDIR)/$(TSAN_CANARY) $(TSAN_VENV)/bin/python -c "import racy_canary; racy_canary.race()" 2>$(TSAN_CANARY)/report.txt; then \
	  echo "tsan-canary: a deliberate data race went unreported"; exit 1; \
	elif ! grep -q 'WARNING: ThreadSanitizer: data race' $(TSAN_CANARY)/report.txt; then \
	  cat $(TSAN_CANARY)/report.txt; echo "tsan-canary: the run failed without a report"; exit 1; \
	else echo "tsan-canary: the deliberate data race is reported"; fi

tsan-pytest: $(TSAN_MODULE_DIR)/build.ninja tsan-canary  ## the threaded tests on the ThreadSanitizer interpreter
	$(CMAKE) --build $(TSAN_MODULE_DIR) -j $(JOBS)
	$(TSAN_RUN) -c "import sys, zedozuzev; \
	  assert zedozuzev.__file__.startswith('$(CURDIR)/$(TSAN_MODULE_DIR)/'), zedozuzev.__file__; \
	  assert not sys._is_gil_enabled(), 'the GIL is enabled'"
	$(TSAN_RUN) -m pytest -q -p no:cacheprovider tests/python/test_threads.py
	$(TSAN_RUN) tests/stress/stress.py --ops $(TSAN_STRESS_OPS) --threads 4 --max-growth-mib 1024

# ---- stress ----------------------------------------------------------------------

stress: build  ## mixed operations on several threads, RSS checked
	$(PY) tests/stress/stress.py --ops $(STRESS_OPS) --threads $(STRESS_THREADS)
