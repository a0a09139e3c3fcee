# Set-up and everyday commands. Every target installs what it needs from Debian first.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=
CTEST_ARGS ?=
PREFIX ?= /usr/local

BASE_PACKAGES := g++ cmake make nlohmann-json3-dev libgtest-dev
BENCH_PACKAGES := socat
# The network lab's tests build namespaces, links and router rules with these.
# Neither package starts a daemon.
TEST_PACKAGES := iproute2 nftables
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
PACKAGE_PACKAGES := dpkg-dev lintian groff-base
# What the .deb holds; cpack itself builds nothing (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY).
PACKAGE_TARGETS := qorn_server qorn_client qorn_man_pages

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# promtool judges every scrape of the metrics tests. It comes from Debian's
# prometheus package, unpacked here rather than installed: installing it would
# enable and start a Prometheus server on 0.0.0.0:9090 on the machine that tests.
# The unpacked tree is kept across builds (make clean removes it).
PROMTOOL_DIR ?= $(BUILD_DIR)/promtool
PROMTOOL := $(abspath $(PROMTOOL_DIR))/usr/bin/promtool
# A hand-run server (make run) keeps its uploads and bans here, beside build/,
# so that make clean never deletes them.
RUN_DIR ?= run

# Installs the named Debian packages that are missing, with one apt-get update first.
define install_packages
	@missing=""; for p in $(1); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi
endef

.PHONY: deps build build-run run test sanitize fuzz bench install package clean promtool

deps:
	$(call install_packages,$(BASE_PACKAGES))

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the server and the client: the tests, benchmarks and the soak are built by
# make test (they take most of the build's time and memory).
build-run: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qorn_server qorn_client

run: build-run
	@mkdir -p $(RUN_DIR)
	@echo "make run: uploads in $(RUN_DIR)/qorn_logs, bans in $(RUN_DIR)/qorn_bans.txt (make clean keeps them)"
	./$(BUILD_DIR)/qorn_server --logdir $(RUN_DIR)/qorn_logs --bans-file $(RUN_DIR)/qorn_bans.txt $(ARGS)

# Unpacks promtool from Debian's package into PROMTOOL_DIR, once.
promtool:
	@if [ ! -x "$(PROMTOOL)" ]; then \
	  set -e; command -v apt-get >/dev/null; \
	  tmp=$$(mktemp -d); \
	  ( cd $$tmp && apt-get download prometheus >/dev/null 2>&1 ) || \
	    { $(SUDO) apt-get update >/dev/null && ( cd $$tmp && apt-get download prometheus ); }; \
	  mkdir -p $(PROMTOOL_DIR); \
	  dpkg-deb --fsys-tarfile $$tmp/prometheus_*.deb | tar -x -C $(PROMTOOL_DIR) ./usr/bin/promtool; rm -rf $$tmp; \
	  echo "promtool unpacked into $(PROMTOOL_DIR) (nothing installed)"; \
	fi

# The package test builds the .deb and runs lintian on it.
test: build promtool
	$(call install_packages,$(TEST_PACKAGES) $(PACKAGE_PACKAGES))
	cd $(BUILD_DIR) && QORN_PROMTOOL=$(PROMTOOL) ctest --output-on-failure -j 8 $(CTEST_ARGS)

sanitize: deps promtool
	$(call install_packages,$(TEST_PACKAGES) $(PACKAGE_PACKAGES))
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORN_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && QORN_PROMTOOL=$(PROMTOOL) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j 8 $(CTEST_ARGS)

fuzz: deps
	$(call install_packages,$(FUZZ_PACKAGES))
	./fuzz/run $(FUZZ_SECONDS)

bench: build
	$(call install_packages,$(BENCH_PACKAGES))
	./bench/run

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR)

# Builds only what the package ships (the programs, the compressed man pages and
# changelog), not the tests and benchmarks; fails on any lintian error or warning.
package: deps
	$(call install_packages,$(PACKAGE_PACKAGES))
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(PACKAGE_TARGETS)
	cd $(BUILD_DIR) && cpack -G DEB
	lintian --fail-on error,warning $(BUILD_DIR)/qorn-server_*.deb

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) build-fuzz
