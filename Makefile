# The two commands: `make run` and `make test`. Each installs what is missing.
# `make sanitize` and `make fuzz` are the safety net that .ci/run adds.
PYTHON ?= python3
FUZZ_SECONDS ?= 60
PIP_BUILD = $(PYTHON) -m pip install --no-build-isolation --disable-pip-version-check --root-user-action=ignore -q

.PHONY: run test bench deps install install-tests sanitize fuzz

deps:
	@bash scripts/deps.sh

install: deps
	@$(PIP_BUILD) .

# The module and the C++ tests from one build tree.
install-tests:
	@bash scripts/deps.sh servers
	@$(PIP_BUILD) -C cmake.define.ZORV_BUILD_TESTS=ON .

run: install
	@bash scripts/run.sh

test: install-tests
	@bash scripts/test.sh

bench: install
	@bash scripts/deps.sh servers
	@bash scripts/bench.sh

# ASan+UBSan build of the C++ tests and the extension (ctest, pytest), then a
# TSan build of the C++ tests; own build trees, nothing installed.
sanitize:
	@bash scripts/deps.sh servers
	@PYTHON=$(PYTHON) bash scripts/sanitize.sh

# Every libFuzzer target in fuzz/ for FUZZ_SECONDS each.
fuzz:
	@bash scripts/deps.sh fuzz
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)
