# The entry points; everything else lives in scripts/ and CMakePresets.json.
.PHONY: run test bench clean

run:
	scripts/run

test:
	scripts/test

bench:
	scripts/bench

clean:
	rm -rf build
