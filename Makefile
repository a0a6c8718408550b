# The two commands: `make run` builds and starts the till, `make test` builds and runs every test.
JOBS ?= $(shell nproc)
# Most compiles at once (0: no cap); a sanitized compile takes about 500 MB.
COMPILE_JOBS ?= 0
TEST_DIR := build/test
RELEASE_DIR := build/release
# Where make install puts the till. Under the user's own folder by default, so that
# the till can replace its program when it updates itself.
PREFIX ?= $(HOME)/.local

.PHONY: setup run test bench release install uninstall clean

setup:
	@bash scripts/setup

$(TEST_DIR)/build.ninja: | setup
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DTOLVAN_SANITIZE=ON -DTOLVAN_COMPILE_JOBS=$(COMPILE_JOBS)

$(RELEASE_DIR)/build.ninja: | setup
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVAN_COMPILE_JOBS=$(COMPILE_JOBS)

release: setup $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# With a display the till opens its window; without one it is served to a browser
# on this machine (open the address printed as url=).
run: release
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(RELEASE_DIR)/tolvan; \
	else \
	  echo "No display: serving the till on loopback; open the address printed as url= in a browser."; \
	  exec $(RELEASE_DIR)/tolvan-serve; \
	fi

test: setup $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

bench: release
	@for b in $(RELEASE_DIR)/*_bench; do echo "== $$b"; $$b || exit 1; done
	@echo "== bench/page_patch.bench.mjs"; PAGE_FIXTURE=$(RELEASE_DIR)/page_fixture node bench/page_patch.bench.mjs
	@echo "== bench/sale.bench.mjs"; TOLVAN_SERVE=$(RELEASE_DIR)/tolvan-serve STORE_PULL=$(RELEASE_DIR)/store_pull FAKE_STORE=$(RELEASE_DIR)/fake_store node bench/sale.bench.mjs
	@echo "== bench/first_render_bench.py"; python3 bench/first_render_bench.py $(RELEASE_DIR)/tolvan 5 $(RELEASE_DIR)/fake_store $(RELEASE_DIR)/store_pull
	@echo "== bench/window_typing_bench.py"; python3 bench/window_typing_bench.py $(RELEASE_DIR)/tolvan $(RELEASE_DIR)/fake_store $(RELEASE_DIR)/store_pull

# The program, its desktop entry and its icon under PREFIX; uninstall removes them
# and leaves the till's data.
install: release
	@bash scripts/install install $(RELEASE_DIR) "$(PREFIX)"

uninstall: $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) --target desktop_entry
	@bash scripts/install uninstall $(RELEASE_DIR) "$(PREFIX)"

clean:
	rm -rf build
