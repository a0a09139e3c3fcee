# Set-up and everyday commands. Every target installs what it needs from Debian first.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=
CTEST_ARGS ?=
PREFIX ?= /usr/local

BASE_PACKAGES := g++ cmake make nlohmann-json3-dev libgtest-dev
BENCH_PACKAGES := socat
# The network lab's tests build namespaces, links and router rules with these;
# promtool (in prometheus) judges every scrape of the metrics tests.
TEST_PACKAGES := iproute2 nftables prometheus
FUZZ_PACKAGES := clang-14 libclang-rt-14-dev
PACKAGE_PACKAGES := dpkg-dev lintian

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Installs the named Debian packages that are missing, with one apt-get update first.
define install_packages
	@missing=""; for p in $(1); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi
endef

.PHONY: deps build run test sanitize fuzz bench install package clean

deps:
	$(call install_packages,$(BASE_PACKAGES))

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/qorn_server $(ARGS)

# The package test builds the .deb and runs lintian on it.
test: build
	$(call install_packages,$(TEST_PACKAGES) $(PACKAGE_PACKAGES))
	cd $(BUILD_DIR) && ctest --output-on-failure -j 8 $(CTEST_ARGS)

sanitize: deps
	$(call install_packages,$(TEST_PACKAGES) $(PACKAGE_PACKAGES))
	cmake -S . -B $(SANITIZE_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORN_SANITIZE=ON
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j 8 $(CTEST_ARGS)

fuzz: deps
	$(call install_packages,$(FUZZ_PACKAGES))
	./fuzz/run $(FUZZ_SECONDS)

bench: build
	$(call install_packages,$(BENCH_PACKAGES))
	./bench/run

install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR)

# Fails on any lintian error or warning.
package: build
	$(call install_packages,$(PACKAGE_PACKAGES))
	cd $(BUILD_DIR) && cpack -G DEB
	lintian --fail-on error,warning $(BUILD_DIR)/qorn-server_*.deb

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) build-fuzz
