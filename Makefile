# The two commands of the README:
#   make test   set up the machine, build both faces, run every suite
#               (unit, Wine, GUI and the bounded fuzz runs)
#   make demo   set up, build, and run the pre-patch demo
# Each step is skipped when its result is already there.

JOBS ?= $(shell nproc)
LINUX := build/linux
WIN := build/win

.PHONY: all test demo setup build build-linux build-win test-linux test-win fuzz fuzz-long fuzz-coverage bench clean

all: build

setup:
	@./scripts/setup.sh

$(LINUX)/CMakeCache.txt:
	cmake --preset linux

$(WIN)/CMakeCache.txt:
	cmake --preset win

build-linux: setup $(LINUX)/CMakeCache.txt
	cmake --build $(LINUX) -j$(JOBS)

build-win: setup $(WIN)/CMakeCache.txt
	cmake --build $(WIN) -j$(JOBS)

build: build-linux build-win

test-linux: build-linux
	cd $(LINUX) && ctest --output-on-failure -j$(JOBS) --timeout 300

test-win: build-win
	cd $(WIN) && xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
		ctest --output-on-failure -j8 --timeout 300

test: build
	@$(MAKE) --no-print-directory test-linux
	@$(MAKE) --no-print-directory test-win
	@$(MAKE) --no-print-directory fuzz

demo: build
	@./scripts/demo.sh

# The fuzz targets (clang, ASan + UBSan), about a minute in all; the
# benchmarks of the optimised native build.
fuzz: setup
	JOBS=$(JOBS) ./fuzz/run.sh

# A long campaign, SECONDS per target (JOBS processes each, PARALLEL
# targets at a time), corpus kept in build/fuzz/fuzz/corpus/, minimised at the
# end, a table per target; and line coverage of the corpora.
SECONDS ?= 600
fuzz-long: setup
	JOBS=$(or $(FUZZ_JOBS),1) PARALLEL=$(or $(PARALLEL),4) ./fuzz/long.sh $(SECONDS)

fuzz-coverage: setup
	BUILD_JOBS=$(JOBS) ./fuzz/coverage.sh

bench: setup
	cmake --preset linux-release
	cmake --build build/linux-release -j$(JOBS) --target bench_comp
	build/linux-release/bench/bench_comp

clean:
	rm -rf build
