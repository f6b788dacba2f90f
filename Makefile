# Two commands matter on a fresh machine: `make demo` and `make test`.
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN  ?= build-asan
CMAKE ?= cmake
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 1
WEB      ?= build-web
WEB_PORT ?= 8000

PREFIX ?= /usr/local
# Warnings fail the build in `make test` (and so in CI), never in a plain
# build: a packager's newer compiler may warn where ours does not.
CV_WERROR ?= OFF
test: export CV_WERROR := ON

.PHONY: all deps build python asan demo test bench install deb fuzz fuzz-build fuzz-replay format clean web web-serve web-test

all: build

deps:
	@bash .ci/deps

build: deps
	@$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_WERROR=$(CV_WERROR) >/dev/null
	@$(CMAKE) --build $(BUILD) -j $(JOBS) -- --no-print-directory

# The Python module alone, for Debian's /usr/bin/python3:
# PYTHONPATH=$(BUILD)/python /usr/bin/python3 -c 'import cvpack'
python: deps
	@$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCV_WERROR=$(CV_WERROR) >/dev/null
	@$(CMAKE) --build $(BUILD) -j $(JOBS) --target cvpack_python -- --no-print-directory

asan: deps
	@$(CMAKE) -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCV_SANITIZE=ON -DCV_BENCH=OFF -DCV_PYTHON=OFF -DCV_WERROR=$(CV_WERROR) >/dev/null
	@$(CMAKE) --build $(ASAN) -j $(JOBS) -- --no-print-directory

# Unpack the shipped example into a fresh folder and show what it made.
demo: build
	@rm -rf demo-out && mkdir demo-out
	@cd demo-out && ../$(BUILD)/cvunpack ../examples/demo.cvp
	@echo
	@echo "What was made in demo-out/:"
	@cd demo-out && find . -mindepth 1 | sort | while read -r f; do \
	    ls -ld --time-style=+'%Y-%m-%d %H:%M:%S' "$$f"; done
	@if command -v getfattr >/dev/null; then \
	    echo; echo "Their extended attributes (getfattr -R -d -m - .):"; \
	    cd demo-out && getfattr -R -d -m - . 2>/dev/null | grep -v '^$$'; fi

# Every committed fuzz input through its fuzz target, the browser page in
# headless Chromium, then every test in a normal build and again under ASan
# and UBSan (the test counts come last).  Nothing here is random: the same
# tree gives the same result every time.
test: build asan
	@$(MAKE) --no-print-directory fuzz-replay
	@$(MAKE) --no-print-directory web-test
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The fuzz targets (fuzz/), built with clang and libFuzzer under ASan and UBSan.
fuzz-build: deps
	@$(CMAKE) -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCV_WERROR=$(CV_WERROR) >/dev/null
	@$(CMAKE) --build $(FUZZ_BUILD) -j $(JOBS) -- --no-print-directory

# Every fuzz target side by side for FUZZ_SECONDS with FUZZ_JOBS workers each,
# after running every committed input once.
fuzz: fuzz-build
	@FUZZ_BUILD=$(FUZZ_BUILD) bash fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The committed inputs only, as `make test` runs them.
fuzz-replay: fuzz-build
	@FUZZ_BUILD=$(FUZZ_BUILD) bash fuzz/run.sh 0 1

# The programs, their manual pages, bash completion, the magic fragment and
# the MIME type under PREFIX; DESTDIR, when set, is put in front of every
# path (for packaging), and then nothing is registered.
install: build
	@DESTDIR=$(DESTDIR) $(CMAKE) --install $(BUILD) --prefix $(PREFIX)

# The Debian packages (cvpack, libcvpack0, libcvpack-dev, python3-cvpack),
# built by dpkg-buildpackage from a copy of the tree as it stands (what git
# tracks or would track; no build folders), then checked by lintian, which
# fails the target on any error.  They and the build's records end up in deb/.
deb: deps
	@dpkg-checkbuilddeps
	@v=$$(dpkg-parsechangelog -S Version); \
	    grep -q "^project(cvunpack VERSION $$v " CMakeLists.txt || \
	    { echo "debian/changelog is at $$v, CMakeLists.txt's project() is not"; exit 1; }
	@rm -rf deb && mkdir -p deb/src
	@git ls-files -z --cached --others --exclude-standard | \
	    tar --null -T - --ignore-failed-read -cf - | tar -xf - -C deb/src
	@cd deb/src && DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" \
	    dpkg-buildpackage -us -uc -b
	@rm -rf deb/src
	@lintian --fail-on error --info deb/*.changes
	@ls deb/*.deb

# The page that opens packed files in the browser (web/), built with
# emscripten into $(WEB)/site; emscripten's optimizer finds Debian's acorn
# through NODE_PATH.
web: export NODE_PATH := /usr/share/nodejs
web: deps
	@emcmake $(CMAKE) -S web -B $(WEB) -DCMAKE_BUILD_TYPE=Release \
	    -DCV_NATIVE_BUILD=$(abspath $(BUILD)) >/dev/null
	@$(CMAKE) --build $(WEB) -j $(JOBS) -- --no-print-directory

# The page in headless Chromium against the native programs; its screenshot
# of the listing is kept in $(WEB)/artifacts/.  Skipped, saying so, where no
# Chromium could be installed.
web-test: build
	@if command -v chromium >/dev/null || command -v chromium-browser >/dev/null; then \
	    $(MAKE) --no-print-directory web && cd $(WEB) && ctest --output-on-failure; \
	else echo "web-test: skipped: no Chromium here (.ci/deps could not install chromium)"; fi

# Serves the page on this machine only: open http://localhost:$(WEB_PORT)/
web-serve: web
	@python3 web/serve.py $(WEB)/site $(WEB_PORT)

bench: build
	@$(BUILD)/bench/cvbench
	@bash bench/mount_bench.sh $(BUILD)

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ_BUILD) $(WEB) demo-out deb
