# The two commands: `make run` and `make test`. Each installs what is missing.
PYTHON ?= python3
PIP_BUILD = $(PYTHON) -m pip install --no-build-isolation --disable-pip-version-check --root-user-action=ignore -q

.PHONY: run test bench deps install install-tests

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
	@PYTHON=$(PYTHON) bash scripts/bench.sh
