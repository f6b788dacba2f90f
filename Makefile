# Two commands matter on a fresh machine: `make demo` and `make test`.
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN  ?= build-asan
CMAKE ?= cmake

.PHONY: all deps build asan demo test bench fuzz format clean

all: build

deps:
	@bash .ci/deps

build: deps
	@$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@$(CMAKE) --build $(BUILD) -j $(JOBS) -- --no-print-directory

asan: deps
	@$(CMAKE) -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DCV_SANITIZE=ON -DCV_BENCH=OFF >/dev/null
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

# Every test, in a normal build and again under ASan and UBSan.
test: build asan
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

bench: build
	@$(BUILD)/bench/cvbench

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN) demo-out
