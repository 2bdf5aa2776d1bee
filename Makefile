# The two commands: `make run` and `make test`. Each installs what is missing.
# `make sanitize` and `make fuzz` are the safety net that .ci/run adds.
#
# Everything Python lives in the project's environment .venv, made when missing
# with PYTHON (the python3 on PATH by default); nothing is installed into PYTHON.
PYTHON ?= python3
FUZZ_SECONDS ?= 60
VENV := $(CURDIR)/.venv
PY := $(VENV)/bin/python
PIP_BUILD = $(PY) -m pip install --no-build-isolation --disable-pip-version-check --root-user-action=ignore -q

# The scripts see the environment first on PATH and build through ccache with
# paths relative to the checkout, so that another clone hits the same cache.
export PATH := $(VENV)/bin:$(PATH)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export ZORV_VENV := $(VENV)

.PHONY: run test bench deps install install-tests sanitize fuzz

# `make run` and `make test` share one build tree, build/py, configured alike
# (the C++ tests included): `make run` builds only the module and its stubs,
# `make test` everything, so going from one to the other reconfigures and
# rebuilds nothing. A plain `pip install .` builds in a tree of its own
# (pyproject.toml's build-dir), so pip and make never undo each other.
MAKE_TREE = --config-settings=build-dir=build/py --config-settings=cmake.define.ZORV_BUILD_TESTS=ON

# What building and running need; the test and type-check tools come with
# `make test`.
deps:
	@PYTHON=$(PYTHON) bash scripts/deps.sh

install: deps
	@$(PIP_BUILD) $(MAKE_TREE) "--config-settings=build.targets=zorv;zorv_stubs" .

# The module and the C++ tests from one build tree.
install-tests:
	@PYTHON=$(PYTHON) bash scripts/deps.sh servers test
	@$(PIP_BUILD) $(MAKE_TREE) .

run: install
	@PYTHON=$(PY) bash scripts/run.sh

test: install-tests
	@PYTHON=$(PY) bash scripts/test.sh

bench: install
	@PYTHON=$(PYTHON) bash scripts/deps.sh servers
	@PYTHON=$(PY) bash scripts/bench.sh

# ASan+UBSan build of the C++ tests and the extension (ctest, pytest), then a
# TSan build of the C++ tests; own build trees, nothing installed.
sanitize:
	@PYTHON=$(PYTHON) bash scripts/deps.sh servers test
	@PYTHON=$(PY) bash scripts/sanitize.sh

# Every libFuzzer target in fuzz/ for FUZZ_SECONDS each.
fuzz:
	@PYTHON=$(PYTHON) bash scripts/deps.sh fuzz
	@PYTHON=$(PY) bash scripts/fuzz.sh $(FUZZ_SECONDS)
