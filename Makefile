# Thin driver over the CMake presets; scripts/run-quillet and scripts/run-tests
# are the same steps for a machine without make.
.PHONY: deps build run test debug format clean

deps:
	bash scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release

run:
	bash scripts/run-quillet

test:
	bash scripts/run-tests

debug: deps
	cmake --preset debug
	cmake --build --preset debug
	ctest --preset debug

format:
	find src tests bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -print0 | xargs -0 clang-format -i

clean:
	rm -rf build
