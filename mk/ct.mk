# Constant-time check of every AEAD path under valgrind's memcheck.
.PHONY: ct-check
TEST_TARGETS += ct-check

ct-check: $(VENV)/.ready
	tools/ct-check
