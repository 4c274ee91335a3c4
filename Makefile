# Two entry points; everything else lives in scripts/ and CMakePresets.json.
.PHONY: run test bench clean

run:
	scripts/run

test:
	scripts/test

bench:
	cmake --preset bench && cmake --build --preset bench && build/bench/bench/kelmor_bench

clean:
	rm -rf build
