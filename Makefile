# The two commands of the README, and a few for day-to-day work. `make help` lists them.
PRESET ?= debug
BUILD  := build/$(PRESET)
JOBS   ?= $(shell nproc)

.PHONY: help deps build test demo bench fuzz clean

help: ## list the targets
	@grep -E '^[a-z-]+:.*## ' $(MAKEFILE_LIST) | sed 's/:.*## /\t/'

deps: ## install the Debian and npm packages the build, tests and demo need
	@scripts/install-deps

build: deps ## configure and build (PRESET=debug|release|asan)
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build ## build, start what the tests need, run every test
	@scripts/run-tests $(BUILD)

demo: ## build and run the whole system locally
	@$(MAKE) --no-print-directory build PRESET=release
	@scripts/demo build/release

bench: ## run the benchmarks (release build)
	@$(MAKE) --no-print-directory build PRESET=release
	@scripts/run-bench build/release

clean: ## remove the build trees
	rm -rf build
