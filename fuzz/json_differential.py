"""Coverage-guided differential fuzzing of the JSON codec against json (atheris).

Every input is read by ops_know.veldra's reader and by json.loads: both must
give the same object (types, key order, float bits) or the same error. When it
reads, the value is also written by both writers and must come out the same.

    .venv/bin/python fuzz/json_differential.py [libFuzzer options, e.g. -max_total_time=300 corpus/]

For coverage of the native code, point $HOST_TREE at a tree whose module was
built with clang and -fsanitize=fuzzer-no-link (CMAKE_CXX_COMPILER=clang++,
CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link[,address]) and preload a shared
libFuzzer made from clang's runtime, so that the module's coverage hooks bind:
    clang++ -shared -o libfuzzer.so -Wl,--whole-archive \
        $(clang -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a) -Wl,--no-whole-archive
    LD_PRELOAD=libfuzzer.so[:$(clang -print-file-name=libclang_rt.asan-x86_64.so)] \
        ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 HOST_TREE=... python fuzz/json_differential.py ...
A normal build fuzzes blind to the native code.
"""

from __future__ import annotations

import json
import os
import sys
from pathlib import Path

try:
    import atheris
except ImportError:
    # requirements/dev.txt installs it only where it has a build (before 3.14).
    sys.exit(f"json_differential: skipped, atheris is not installed for Python {sys.version_info[0]}.{sys.version_info[1]}")

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [os.environ.get("HOST_TREE") or str(REPO), str(REPO / "tests")]
sys.setrecursionlimit(1000)

from ops_know import veldra  # noqa: E402
from support import same_json_value as same  # noqa: E402


def outcome(fn, arg):
    try:
        return ("ok", fn(arg))
    except RecursionError:
        return ("recursion",)  # the exact depth may differ by a frame or two
    except Exception as error:  # noqa: BLE001 - any error kind must match
        where = tuple(getattr(error, name, None) for name in ("pos", "lineno", "colno", "start", "end"))
        return ("error", type(error), str(error), where)


def check(data: bytes) -> None:
    ours, theirs = outcome(veldra._json_loads, data), outcome(json.loads, data)
    if ours[0] == "ok" and theirs[0] == "ok":
        if not same(ours[1], theirs[1]):
            raise AssertionError(f"loads differs on {data!r}: {ours[1]!r} != {theirs[1]!r}")
        written = outcome(veldra._json_dumps, ours[1])
        expected = outcome(lambda v: json.dumps(v, allow_nan=False).encode(), theirs[1])
        if written != expected:
            raise AssertionError(f"dumps differs on {theirs[1]!r}: {written!r} != {expected!r}")
    elif ours != theirs:
        raise AssertionError(f"loads differs on {data!r}: {ours!r} != {theirs!r}")


def main() -> None:
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
