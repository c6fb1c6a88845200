# make run   installs what is missing, builds, starts the server in the foreground
# make test  installs what is missing, builds the sanitizer test build, runs every test
# make bench builds the release build and runs the benchmarks
# make fuzz  builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)

# The test build reaches fake outside services on loopback.
E2E_SETTINGS = \
  -DKELVORA_CLOUD_HOST=127.0.0.1:18443 \
  -DKELVORA_VIDEO_WEB_ORIGIN=http://127.0.0.1:18480 \
  -DKELVORA_DATA_API_ORIGIN=https://127.0.0.1:18444 \
  -DKELVORA_EXTRA_CA_FILE=$(CURDIR)/tests/fixtures/tls/ca.pem

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: deps build run test test-build bench fuzz clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_TESTS=OFF -DKELVORA_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./Kelvora.exe

test-build: deps
	bash scripts/make-test-tls.sh
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVORA_SANITIZE=ON $(E2E_SETTINGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: test-build
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	bash bench/run_all.sh $(BUILD)

fuzz:
	@bash scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_FUZZ=ON -DKELVORA_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	for f in $(FUZZ_BUILD)/fuzz/*_fuzz; do echo "== $$f"; $$f -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -artifact_prefix=$(FUZZ_BUILD)/ || exit 1; done

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD)
