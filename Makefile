# Entry points for users and CI; the build itself is CMake.
JOBS      ?= $(shell nproc)
BUILD     ?= build
ASAN      ?= build-asan
TSAN      ?= build-tsan
FUZZBUILD ?= build-fuzz
WINBUILD  ?= build-win
# a subset of the Windows build's directories ("core net", "none"); empty:
# the list of the top-level CMakeLists.txt
WIN_DIRS  ?=
FUZZ_SECONDS ?= 20
ASAN_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 3 ] && echo $$((n / 2)) || echo 2)

# the ThreadSanitizer run: unit tests of these directories (ctest labels)
# and these end-to-end tests
TSAN_LABELS ?= ^(core|net|rtmp|hub|http|rtsp|rtc|srt|rooms|im|test_hub|test_http_flv|test_stop|test_signal_rooms)$$
TSAN_TARGETS ?= lumen_castd test_core test_net test_rtmp test_hub test_http test_rtsp test_rtc test_srt test_rooms test_im

.PHONY: all deps build run test test-unit test-asan test-tsan test-win fuzz bench clean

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
	$(MAKE) --no-print-directory test-tsan
	$(MAKE) --no-print-directory fuzz
	$(MAKE) --no-print-directory test-win

test-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DLUMEN_SANITIZE=ON
	cmake --build $(ASAN) -j $(JOBS)
	# half the processors: sanitised programs and the real clients of the
	# end-to-end tests together oversubscribe the machine otherwise
	# (each test's TIMEOUT, scaled for sanitisers by CMake, is its limit)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(ASAN_JOBS) --output-on-failure

# A report ends the program with a failing status at once; the end-to-end
# helper also fails a test whose server printed one.
test-tsan: deps
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMEN_TSAN=ON
	cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN) && TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1 \
	  ctest -j $(ASAN_JOBS) -L '$(TSAN_LABELS)' --output-on-failure

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) -DCMAKE_BUILD_TYPE=Debug -DLUMEN_FUZZ=ON
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_all
	@bash scripts/run-fuzz.sh $(FUZZBUILD) $(FUZZ_SECONDS)

# The Windows build: mingw-w64 cross build of the libraries (once per build
# directory, stamped by version), the program and the Windows test programs,
# all run under wine in a prefix made fresh for the run.
test-win: deps
	JOBS=$(JOBS) bash scripts/win/build-deps.sh $(WINBUILD)
	cmake -S . -B $(WINBUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
	  $(if $(WIN_DIRS),-DLUMEN_WIN_DIRS="$(subst $(eval) ,;,$(strip $(WIN_DIRS)))",-ULUMEN_WIN_DIRS)
	cmake --build $(WINBUILD) -j $(JOBS)
	bash scripts/win/run-tests.sh $(WINBUILD) -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done
	@for s in bench/*.sh; do [ -f "$$s" ] || continue; echo "== $$s"; bash "$$s" $(BUILD)/lumen_castd; done

clean:
	-@[ ! -d $(WINBUILD)/wine ] || WINEPREFIX=$(CURDIR)/$(WINBUILD)/wine wineserver -k 2>/dev/null
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(FUZZBUILD) $(WINBUILD)
