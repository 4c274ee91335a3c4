# The entry points; everything else lives in scripts/ and CMakePresets.json.
.PHONY: run test bench install package clean

run:
	scripts/run

test:
	scripts/test

bench:
	scripts/bench

install:
	scripts/install

package:
	scripts/package

clean:
	rm -rf build
