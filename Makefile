# Entry points for users and CI; the build itself is CMake.
JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
FUZZBUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
ASAN_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 3 ] && echo $$((n / 2)) || echo 2)

.PHONY: all deps build run test test-unit test-asan fuzz bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# run/ keeps the user's edits: configuration files are copied only when absent
run: build
	@mkdir -p run
	@for f in conf/*.xml conf/*.json; do [ -e "$$f" ] || continue; \
	  t=run/$$(basename $$f); [ -e "$$t" ] || cp "$$f" "$$t"; done
	@[ -e run/html ] || [ ! -d html ] || cp -r html run/html
	cd run && exec ../$(BUILD)/lumen_castd

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory fuzz

test-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DLUMEN_SANITIZE=ON
	cmake --build $(ASAN) -j $(JOBS)
	# half the processors: sanitised programs and the real clients of the
	# end-to-end tests together oversubscribe the machine otherwise
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(ASAN_JOBS) --output-on-failure --timeout 600

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=Debug -DLUMEN_FUZZ=ON
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_all
	@bash scripts/run-fuzz.sh $(FUZZBUILD) $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done
	@for s in bench/*.sh; do [ -f "$$s" ] || continue; echo "== $$s"; bash "$$s" $(BUILD)/lumen_castd; done

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZBUILD)
