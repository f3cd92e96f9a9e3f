# The two commands of the README:
#   make test   set up the machine, build both faces, run every suite
#               (unit, Wine, GUI and the bounded fuzz runs)
#   make demo   set up, build, and run the pre-patch demo
# and for a maker:
#   make release     release builds of both faces, the shipped programs
#                    (stripped) and the .deb in build/release, and the steps
#                    to ship a patch (VELLUM_SIGNING_KEY=/path/key.pem)
#   make screenshots the README's pictures of the error dialog, under Wine
# Each step is skipped when its result is already there.

JOBS ?= $(shell nproc)
LINUX := build/linux
WIN := build/win
RELEASE_LINUX := build/linux-release

.PHONY: all test demo setup build build-linux build-win build-release-linux test-linux test-win test-ship \
	release screenshots fuzz fuzz-long fuzz-coverage bench include-graph check-layers clean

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

# The native release build: the `vla` of the demo and the README, the
# installed library and the .deb (no sanitizers; the tests keep theirs).
$(RELEASE_LINUX)/CMakeCache.txt:
	cmake --preset linux-release

build-release-linux: setup $(RELEASE_LINUX)/CMakeCache.txt
	cmake --build $(RELEASE_LINUX) -j$(JOBS) --target vla vla_manpage

test-linux: build-linux
	cd $(LINUX) && ctest --output-on-failure -j$(JOBS) --timeout 300

test-win: build-win
	cd $(WIN) && xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
		ctest --output-on-failure -j8 --timeout 300

test: build
	@$(MAKE) --no-print-directory test-linux
	@$(MAKE) --no-print-directory test-win
	@$(MAKE) --no-print-directory fuzz
	@$(MAKE) --no-print-directory test-ship

# Install into a scratch prefix, build and run a consumer through the CMake
# package and one through pkg-config, make the .deb, unpack it, run its vla.
test-ship: build-release-linux
	./scripts/ship-check.sh

demo: build build-release-linux
	@./scripts/demo.sh

release: setup
	@JOBS=$(JOBS) VELLUM_SIGNING_KEY="$(VELLUM_SIGNING_KEY)" \
		VELLUM_ALLOW_DEVELOPMENT_KEY="$(VELLUM_ALLOW_DEVELOPMENT_KEY)" ./scripts/release.sh

screenshots: build-win
	@./scripts/screenshots.sh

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

# The modules' include graph in docs/ (include-graph.svg, .dot, .md), drawn
# from the sources; and the check of every #include against the module
# order of vellum/modules.txt (also the tests layers.order and layers.graph).
include-graph:
	python3 scripts/include_graph.py

check-layers:
	python3 scripts/check_layers.py

clean:
	rm -rf build
