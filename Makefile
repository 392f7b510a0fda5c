# The two commands of the README do the whole set-up on a fresh Debian machine:
#   make demo   install what is missing, build and install the package, run the demo
#   make test   the same set-up, then the C++ core suite (LuaJIT and Lua 5.1), R CMD
#               check (which runs the testthat suite against a LuaJIT build) and the
#               testthat suite against a Lua 5.1 build
# Also: make check (R CMD build + R CMD check), make test-r (the testthat suite
# against both builds), make bench (one table of
# speed ratios; make bench-detail: every benchmark's own report), make sanitize (the C++
# core suite under AddressSanitizer and UBSan), make valgrind (one small call of
# each analysis through R under valgrind).

SHELL := /bin/bash
R ?= R
RSCRIPT ?= Rscript
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
BUILD := $(CURDIR)/build
TARBALL := $(BUILD)/Rozuz_$(VERSION).tar.gz
LIB_JIT := $(BUILD)/rlib-luajit
LIB_51 := $(BUILD)/rlib-lua51

DEB_PACKAGES := make g++ pkg-config r-base-dev r-cran-testthat r-cran-cli r-cran-rlang r-cran-callr \
  r-cran-desolve libgsl-dev libluajit-5.1-dev liblua5.1-0-dev cmake libgtest-dev r-cran-knitr \
  r-cran-rmarkdown pandoc tmux r-cran-future
BENCH_PACKAGES := libbenchmark-dev r-cran-bench r-cran-desolve
VALGRIND_PACKAGES := valgrind
# what R CMD check --as-cran calls: checkbashisms, pandoc, qpdf, HTML tidy
CHECK_PACKAGES := devscripts pandoc qpdf tidy

export LANG := C.UTF-8
export LC_ALL := C.UTF-8
# R CMD check asks a time server otherwise
export _R_CHECK_SYSTEM_CLOCK_ := FALSE
# and CRAN's servers (package index, URLs): the check runs offline
export _R_CHECK_CRAN_INCOMING_REMOTE_ := FALSE
# mirai, an optional engine, is not packaged by Debian: checked where installed
export _R_CHECK_PACKAGE_DEPENDS_IGNORE_MISSING_ENHANCES_ := TRUE

.PHONY: all deps deps-bench deps-valgrind tarball install install-lua51 demo test test-core test-r \
  check bench bench-detail sanitize valgrind clean

all: install

deps:
	@sh tools/install-deps.sh $(DEB_PACKAGES)

deps-bench: deps
	@sh tools/install-deps.sh $(BENCH_PACKAGES)

deps-valgrind: deps
	@sh tools/install-deps.sh $(VALGRIND_PACKAGES)

.PHONY: deps-check
deps-check: deps
	@sh tools/install-deps.sh $(CHECK_PACKAGES)

# Built from a tarball so that each install compiles in a clean tree.  The
# installs leave the vignette out (building it means one more install);
# the check's own tarball has it built, as CRAN's has.  In a git checkout
# both tarballs are built from a copy of the tracked files (edits not yet
# committed included), so that files of one's own in the checkout stay out.
tarball: deps
	@mkdir -p $(BUILD)
	src=$$(bash tools/stage-source.sh $(BUILD)/source/Rozuz) && \
	cd $(BUILD) && $(R) CMD build --no-build-vignettes --no-manual $$src

CHECK_DIR := $(BUILD)/check
CHECK_TARBALL := $(CHECK_DIR)/Rozuz_$(VERSION).tar.gz
.PHONY: check-tarball
check-tarball: deps-check
	@mkdir -p $(CHECK_DIR)
	src=$$(bash tools/stage-source.sh $(CHECK_DIR)/source/Rozuz) && \
	cd $(CHECK_DIR) && ROZUZ_LUA=luajit MAKEFLAGS=-j$(JOBS) $(R) CMD build --no-manual $$src

install: tarball
	@mkdir -p $(LIB_JIT)
	ROZUZ_LUA=luajit MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-multiarch --library=$(LIB_JIT) $(TARBALL)

install-lua51: tarball
	@mkdir -p $(LIB_51)
	ROZUZ_LUA=lua5.1 MAKEFLAGS=-j$(JOBS) $(R) CMD INSTALL --no-multiarch --library=$(LIB_51) $(TARBALL)

demo: install
	R_LIBS=$(LIB_JIT) $(RSCRIPT) tools/demo.R

# R CMD check runs the testthat suite against its own LuaJIT build, so the
# suite runs here once more, against the Lua 5.1 build only.
test: deps
	$(MAKE) test-core
	$(MAKE) check
	$(MAKE) test-r-lua51

test-core: deps
	@for lua in luajit lua5.1; do \
	  dir=$(BUILD)/core-$$lua; \
	  cmake -S tests/core -B $$dir -DROZUZ_LUA=$$lua -DCMAKE_BUILD_TYPE=Release >/dev/null && \
	  cmake --build $$dir -j $(JOBS) && \
	  ctest --test-dir $$dir --output-on-failure || exit 1; \
	done

TESTTHAT_JIT := R_LIBS=$(LIB_JIT) $(RSCRIPT) tools/run-testthat.R luajit
TESTTHAT_51 := R_LIBS=$(LIB_51) $(RSCRIPT) tools/run-testthat.R lua5.1
test-r: install install-lua51
	$(TESTTHAT_JIT)
	$(TESTTHAT_51)

.PHONY: test-r-luajit test-r-lua51
test-r-luajit: install
	$(TESTTHAT_JIT)

test-r-lua51: install-lua51
	$(TESTTHAT_51)

# The core suite built with AddressSanitizer and UBSan, both Luas; the first
# error of either ends the run.  LuaJIT needs no exceptions here: its own
# allocator works under ASan, and the leak check at exit stays on.
SANITIZE := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
sanitize: deps
	@for lua in luajit lua5.1; do \
	  dir=$(BUILD)/core-sanitize-$$lua; \
	  cmake -S tests/core -B $$dir -DROZUZ_LUA=$$lua -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" >/dev/null && \
	  cmake --build $$dir -j $(JOBS) && \
	  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir $$dir --output-on-failure -j $(JOBS) || exit 1; \
	done

# One small call of each analysis through R under valgrind, both Luas: any
# memory error, or a block definitely lost once every model is freed, fails.
VALGRIND := valgrind --error-exitcode=1 --track-origins=yes --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite
valgrind: deps-valgrind install install-lua51
	R_LIBS=$(LIB_JIT) $(R) -d "$(VALGRIND)" --vanilla --slave -f tools/valgrind.R
	R_LIBS=$(LIB_51) $(R) -d "$(VALGRIND)" --vanilla --slave -f tools/valgrind.R

# CRAN's own checks: no ERROR, no WARNING and no NOTE but those listed in
# CHECK_NOTES_OK (R CMD check itself fails only on ERROR).  The manual is
# left out: it needs LaTeX.  The check's install is a LuaJIT build, and the
# counts of its run of the testthat suite are printed after it.
CHECK_NOTES_OK := CRAN incoming feasibility
# The check's install strips the library's debug information, which is
# most of its size, and keeps its symbols, which the check reads.
check: deps-check check-tarball
	cd $(CHECK_DIR) && ROZUZ_LUA=luajit MAKEFLAGS=-j$(JOBS) _R_SHLIB_STRIP_=true \
	  R_STRIP_SHARED_LIB="strip --strip-debug" \
	  $(R) CMD check --as-cran --no-manual $(CHECK_TARBALL)
	@sed -n 's/.*\[ FAIL \([0-9]*\) | WARN [0-9]* | SKIP \([0-9]*\) | PASS \([0-9]*\) \].*/testthat (luajit, in R CMD check): \3 passed, \1 failed, \2 skipped/p' \
	  $(CHECK_DIR)/Rozuz.Rcheck/tests/testthat.Rout 2>/dev/null | tail -n 1
	@log=$(CHECK_DIR)/Rozuz.Rcheck/00check.log; \
	if grep -E '^Status: .*(ERROR|WARNING)' $$log; then \
	  echo "R CMD check reported the problems above" >&2; exit 1; fi; \
	notes=$$(grep -E '^\* checking .* \.\.\. .*NOTE' $$log | grep -v -F -e '$(CHECK_NOTES_OK)'); \
	if [ -n "$$notes" ]; then \
	  echo "$$notes"; echo "R CMD check gave the NOTEs above; see $$log" >&2; exit 1; fi

# The table of ratios (bench/ratios.R), both Lua builds in one run; the C++
# benchmark programs are built first for the rows that read them.
bench: deps-bench install install-lua51
	@for lua in luajit lua5.1; do \
	  cmake -S bench -B $(BUILD)/bench-$$lua -DROZUZ_LUA=$$lua -DCMAKE_BUILD_TYPE=Release >/dev/null && \
	  cmake --build $(BUILD)/bench-$$lua -j $(JOBS) >/dev/null || exit 1; \
	done
	$(RSCRIPT) bench/ratios.R $(BUILD)

# Every C++ benchmark program under both Lua builds, then every R benchmark
# script under both, each with its own detailed report.
bench-detail: deps-bench install install-lua51
	@for lua in luajit lua5.1; do \
	  cmake -S bench -B $(BUILD)/bench-$$lua -DROZUZ_LUA=$$lua -DCMAKE_BUILD_TYPE=Release >/dev/null && \
	  cmake --build $(BUILD)/bench-$$lua -j $(JOBS) || exit 1; \
	  for prog in $(BUILD)/bench-$$lua/*_bench; do \
	    echo "== $$(basename $$prog) ($$lua)"; \
	    $$prog --benchmark_color=false --benchmark_repetitions=5 \
	      --benchmark_report_aggregates_only=true || exit 1; \
	  done; \
	done
	@for lua in luajit lua51; do \
	  for script in $$(ls bench/*.R | grep -v -e '/ratios.R$$' -e '/ratio_'); do \
	    echo "== $$script ($$lua)"; \
	    R_LIBS=$(BUILD)/rlib-$$lua ROZUZ_BENCH_LUA=$$lua $(RSCRIPT) $$script || exit 1; \
	  done; \
	done

clean:
	rm -rf $(BUILD)
	./cleanup
