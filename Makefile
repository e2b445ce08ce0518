# Thin driver over the CMake presets.
.PHONY: deps build run test debug format clean

deps:
	bash scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release

run: build
	./build/release/Quillet/Quillet

test: deps
	cmake --preset ci
	cmake --build --preset ci
	ctest --preset ci

debug: deps
	cmake --preset debug
	cmake --build --preset debug
	ctest --preset debug

format:
	find src tests bench -name '*.cpp' -o -name '*.hpp' 2>/dev/null | xargs clang-format -i

clean:
	rm -rf build
