# Two entry points: `make demo` sets up and runs the assistant, `make test` sets up and runs every test.
# CI also runs `make test-package` (the Debian package of `make package`, checked), `make
# test-sanitizers` (the suite under ASan+UBSan and under TSan) and `make fuzz-smoke`.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
# Sanitizer builds: each in its own folder, optimised a little so the suite stays quick, with
# debug information for readable reports.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
SANITIZE_BUILD_TYPE ?= RelWithDebInfo
# The sanitizer passes build with -O1 and line tables only: half the compile time of -O2 -g, the
# optimisation the sanitizers' own guides suggest, and reports still name file and line.
SANITIZE_FLAGS ?= -O1 -g1 -DNDEBUG
sanitize_flags = -DCMAKE_CXX_FLAGS_$(shell echo $(SANITIZE_BUILD_TYPE) | tr a-z A-Z)="$(SANITIZE_FLAGS)" \
    -DCMAKE_C_FLAGS_$(shell echo $(SANITIZE_BUILD_TYPE) | tr a-z A-Z)="$(SANITIZE_FLAGS)"
# The libFuzzer build and how long each target runs in the smoke run.
FUZZ_DIR ?= build-fuzz
FUZZ_TARGETS ?= bplist json json_diff cfplist
FUZZ_SECONDS ?= 30
# JOBS=N limits the build to N parallel jobs (default: Ninja's own choice).
JOBS ?=
build_jobs = $(if $(JOBS),-j $(JOBS))
# Tests run two at a time: most of them wait on sockets, files and child processes. They serve
# virtual phones only (RUVO_DEVICE_DRIVER=virtual), so a usbmuxd running on the machine cannot
# change them; the USB driver's tests choose their driver themselves.
TEST_JOBS ?= 2
export RUVO_DEVICE_DRIVER = virtual

# Every sanitizer finding stops the program with a report, so a finding fails its test. The window
# tests (label "window") and the USB driver's (label "usb") run in the normal and the ASan pass;
# GTK and libusbmuxd are not built for ThreadSanitizer, so the TSan pass leaves them out.
# GTK's libraries keep caches for the life of the process; tests/lsan-gtk.supp names them.
# GDK_DEBUG=gl-disable: GTK's probe of the GL renderer loads Mesa's drivers through libglvnd, which
# unloads them as the process ends; LeakSanitizer then reports what they kept as leaks of an
# unnamed module, which no suppression can name. The window runs on GTK's other renderer in this
# pass; the normal pass keeps GL.
ASAN_ENV = GDK_DEBUG=gl-disable ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
           LSAN_OPTIONS=suppressions=$(abspath tests/lsan-gtk.supp):print_suppressions=0 \
           UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The suite runs as a user of its own: the phones' locks, the command journal and any default hub
# of the tests that run in-process go to the build folder, never to the home of whoever runs them
# (and an assistant that user runs cannot hold a lock the tests need). Its python3 is Debian's,
# the one install-deps.sh gives its modules to: a version manager's shim first on PATH costs a
# tenth of a second and a dozen processes per start, and the suite starts Python some hundreds of
# times in each of its three passes. $(call test_user,DIR)
test_user = mkdir -p $(1)/test-user/state $(1)/test-user/bin && mkdir -p -m 700 $(1)/test-user/run && \
    ln -sfn /usr/bin/python3 $(1)/test-user/bin/python3 && \
    PATH=$(abspath $(1))/test-user/bin:$$PATH \
    XDG_STATE_HOME=$(abspath $(1))/test-user/state XDG_RUNTIME_DIR=$(abspath $(1))/test-user/run

.PHONY: deps configure build programs test demo install package test-package bench clean test-sanitizers \
        test-asan test-tsan fuzz-build fuzz-smoke

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR) $(build_jobs)

# What is installed and what the demo runs: the programs, the support libraries, the conversion
# helper, the modules and the manual pages, without the tests.
programs: configure
	cmake --build $(BUILD_DIR) --target ruvo_programs $(build_jobs)

test: build
	$(call test_user,$(BUILD_DIR)) ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)

demo: programs
	bash scripts/demo.sh $(BUILD_DIR)

# make install [PREFIX=/usr/local] [DESTDIR=...]: the programs into $(PREFIX)/bin, the support
# libraries into $(PREFIX)/lib/ruvo/support, the helper and the modules into $(PREFIX)/lib/ruvo,
# the desktop entry, the metainfo, the icons, the manual pages and the README; programs and
# libraries stripped.
PREFIX ?= /usr/local
DESTDIR ?=
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)" --strip

# make package: the Debian package ruvo_VERSION_ARCH.deb in this folder, made by CPack from the
# build folder's install rules (packaging/CMakeLists.txt), under /usr, stripped.
package: programs
	rm -rf $(BUILD_DIR)/package
	cpack --config $(BUILD_DIR)/CPackConfig.cmake
	cp $(BUILD_DIR)/package/ruvo_*.deb .

# make test-package: the package as a user gets it: lintian, its files, and its programs run from
# the unpacked tree on a virtual phone. Reuses the build folder of make test.
test-package: package
	bash tests/package/test_package.sh "$$(ls $(BUILD_DIR)/package/ruvo_*.deb)" $(BUILD_DIR)

test-sanitizers: test-asan test-tsan

test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(SANITIZE_BUILD_TYPE) $(sanitize_flags) -DRUVO_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) $(build_jobs)
	$(call test_user,$(ASAN_DIR)) $(ASAN_ENV) ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(TEST_JOBS)

# The parsers' size tests run on one thread and are the TSan pass's slowest: there is nothing in
# them for a race detector (the ASan pass runs them).
TSAN_SKIP = LargeCataloguesArriveWhole|LongArraysReadWholeAndInOrder
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(SANITIZE_BUILD_TYPE) $(sanitize_flags) -DRUVO_SANITIZE=thread
	cmake --build $(TSAN_DIR) $(build_jobs)
	$(call test_user,$(TSAN_DIR)) $(TSAN_ENV) ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(TEST_JOBS) --label-exclude 'window|usb|audio' \
	    --exclude-regex '$(TSAN_SKIP)'

fuzz-build: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRUVO_FUZZ=ON
	cmake --build $(FUZZ_DIR) --target fuzzers $(build_jobs)

# Each target runs FUZZ_SECONDS from its stored corpus; the first crash, leak, timeout or
# undefined behaviour stops the run with a failure and leaves the input in $(FUZZ_DIR)/artifacts/.
fuzz-smoke: fuzz-build
	set -e; for t in $(FUZZ_TARGETS); do \
	    RUVO_FUZZ_DIR=$(abspath $(FUZZ_DIR)) bash tests/fuzz/run_fuzz.sh $$t $(FUZZ_SECONDS); \
	done

# make bench: the benchmarks in a release build of their own (build-bench/); prints a Markdown
# table of the comparisons and writes it to bench/results.md. Not part of the test command. The
# normal build's ruvo-tool (RelWithDebInfo) is built too, for the whole-process comparison in both
# build types; one build at a time.
BENCH_DIR ?= build-bench
bench: configure
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUVO_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build $(BENCH_DIR) --target bench_programs $(build_jobs)
	cmake --build $(BUILD_DIR) --target ruvo-tool $(build_jobs)
	python3 bench/run_bench.py $(BENCH_DIR) $(BUILD_DIR)/ruvo-tool

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR) $(BENCH_DIR) ruvo_*.deb
