"""The native JSON writer against json.dumps(obj, allow_nan=False): same text, same errors."""

from __future__ import annotations

import collections
import decimal
import enum
import json
import math
import random
import re
import struct
import sys
from unittest import mock

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from ops_know import veldra
from support import SANITIZED, outcome, retained_bytes

dumps = veldra._json_dumps

EXAMPLES = 60 if SANITIZED else 400


def reference(value) -> bytes:
    return json.dumps(value, allow_nan=False).encode()


def assert_like_json(value) -> None:
    assert outcome(dumps, value) == outcome(reference, value)


class Colour(enum.IntEnum):
    RED = 1


class Mode(str, enum.Enum):
    FAST = "fast"


class Tag(str):
    def __str__(self):
        return "not this"


class Count(int):
    def __repr__(self):
        return "not this"


class Ratio(float):
    def __repr__(self):
        return "not this"


class Reversed(list):
    def __iter__(self):
        return reversed(list(super().__iter__()))


class Upper(dict):
    def items(self):
        return [(k.upper(), v) for k, v in super().items()]


Point = collections.namedtuple("Point", "x y")

VALUES = [
    None, True, False, 0, -1, 2**63, -(2**64) - 1, 10**100, 0.0, -0.0, 1.5, 1e22, 1e-7, 5e-324,
    1.7976931348623157e308, 0.1 + 0.2, "", "plain", [], {}, (), [[]], [{}], {"a": []},
    {"a": [1, 2.5, "x", None, True], "b": {"c": (1, 2)}},
    # escapes: quotes, backslash, controls, DEL, non-ASCII, astral, lone surrogates
    '"\\/\b\f\n\r\t', "\x00\x01\x1f\x7f", "caf\u00e9 \u4e2d\u6587", "\U0001f600", "\ud800", "a\udc00b",
    "\u00ff" * 100, "\uffff\u0100", "x" * 100_000,
    # keys converted the way json converts them
    {1: "a", -2: "b", 10**30: "c"}, {1.5: 1, -0.0: 2, 1e100: 3}, {True: 1, False: 2, None: 3},
    {"\u00e9": 1, "\U0001f600": 2}, {Colour.RED: "r"}, {Mode.FAST: 1}, {Count(7): 1}, {Ratio(0.5): 1},
    # subclasses of the scalar types are written by their value
    Colour.RED, Mode.FAST, Tag("tag"), Count(5), Ratio(2.5), [Colour.RED, Count(-3)],
    # container subclasses follow their own iteration, as in json
    Reversed([1, 2, 3]), Upper({"a": 1}), collections.OrderedDict(b=1, a=2), Point(1, 2),
    collections.defaultdict(list, {"k": [1]}), {"nested": Reversed([{"x": Point(3, 4)}])},
    # the same object twice is not a cycle
    [[1], [1]] * 2, {"a": (shared := [1, 2]), "b": shared},
]

ERRORS = [
    float("nan"), float("inf"), -float("inf"), [1, float("nan")], {"a": float("inf")}, {float("nan"): 1},
    Ratio("nan"), {1, 2}, b"bytes", bytearray(b"x"), decimal.Decimal("1.5"), object(), 1j, [1, {2}],
    {(1, 2): 3}, {frozenset(): 1}, {b"k": 1}, {"ok": 1, (2,): 3}, {"bad value": object(), (1,): "bad key"},
    10**5000, [10**5000], {"k": Upper({(1,): 2})},
    # json names the class the object claims to have
    mock.Mock(spec=int),
]


def case_id(value) -> str:
    """The case's repr without object addresses: test ids are the same in
    every process, as parallel runs require."""
    try:
        return re.sub(r" (at 0x[0-9a-f]+|id='\d+')", "", repr(value))[:40]
    except ValueError:  # an int too long to show
        return type(value).__name__


def circular_list():
    value = [1]
    value.append(value)
    return value


def circular_dict():
    value = {"a": {}}
    value["a"]["back"] = value
    return value


def circular_mixed():
    inner = []
    value = {"x": [inner]}
    inner.append(value)
    return value


@pytest.mark.parametrize("value", VALUES, ids=case_id)
def test_values_match_json(value):
    assert dumps(value) == reference(value)


@pytest.mark.parametrize("value", ERRORS, ids=case_id)
def test_errors_match_json(value):
    ours, theirs = outcome(dumps, value), outcome(reference, value)
    assert theirs[0] == "error"
    assert ours == theirs


@pytest.mark.parametrize("make", [circular_list, circular_dict, circular_mixed])
def test_circular_references_are_refused(make):
    with pytest.raises(ValueError, match="^Circular reference detected$"):
        dumps(make())


def test_nan_is_refused_with_jsons_message():
    named = ": nan" if sys.version_info >= (3, 12) else ""  # 3.12 added the value
    with pytest.raises(ValueError, match=f"^Out of range float values are not JSON compliant{named}$"):
        dumps({"similarity": [0.5, float("nan")]})


def test_unsupported_value_names_its_type():
    with pytest.raises(TypeError, match="^Object of type set is not JSON serializable$"):
        dumps({"a": [{1}]})
    with pytest.raises(TypeError, match="^keys must be str, int, float, bool or None, not tuple$"):
        dumps({(1,): 2})


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("depth", [50, 900, 100_000])
def test_deep_nesting_matches_json_and_never_crashes(depth):
    assert_like_json(nested(depth))


def test_nesting_beyond_the_recursion_limit_raises():
    with pytest.raises(RecursionError):
        dumps(nested(100_000))


def test_nesting_deeper_than_written_natively_under_a_raised_limit():
    # With a raised recursion limit json writes deeper values (3.12 keeps a C
    # recursion limit of its own and refuses): we do as it does.
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(10_000)
    try:
        assert_like_json({"v": nested(5000)})
    finally:
        sys.setrecursionlimit(old)


def test_floats_are_written_as_repr_writes_them():
    rng = random.Random(2024)
    floats = [0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 1.5e-5, 2.0**53, 2.0**-1074,
              sys.float_info.max, sys.float_info.min, 1 / 3, 100.0, 123456789.125]
    floats += [10.0**k for k in range(-307, 308)] + [math.nextafter(10.0**k, 0) for k in range(-307, 308)]
    for _ in range(5_000 if SANITIZED else 100_000):
        x = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isfinite(x):
            floats.append(x)
        floats.append(float(f"{rng.randint(1, 99999)}e{rng.randint(-320, 300)}"))
    floats = [x for x in floats if math.isfinite(x)]
    assert dumps(floats) == reference(floats)


def test_output_is_ascii_bytes():
    out = dumps({"\u00e9": "\U0001f600"})
    assert type(out) is bytes
    assert out.decode("ascii") == '{"\\u00e9": "\\ud83d\\ude00"}'


def test_repeated_dumps_leak_nothing():
    shared_key, shared_value = "key-" + "x" * 10, 10**30
    value = {shared_key: [shared_value, 1.5, "\u00e9", {"n": None}]}
    bad = {shared_key: [shared_value, object()]}
    counts = sys.getrefcount(shared_key), sys.getrefcount(shared_value)
    for _ in range(20):
        dumps(value)
        outcome(dumps, bad)

    def work():
        for _ in range(500):
            dumps(value)
            outcome(dumps, bad)
            outcome(dumps, circular_list())
    assert retained_bytes(work)[0] < 20_000
    assert (sys.getrefcount(shared_key), sys.getrefcount(shared_value)) == counts


scalars = (
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True, allow_infinity=True) | st.text()
)
keys = st.text(max_size=8) | st.integers() | st.floats() | st.booleans() | st.none()
values = st.recursive(
    scalars,
    lambda children: st.lists(children, max_size=6)
    | st.tuples(children, children)
    | st.dictionaries(keys, children, max_size=6),
    max_leaves=30,
)


@settings(max_examples=EXAMPLES, deadline=None, database=None)
@given(values)
def test_random_values_match_json(value):
    assert_like_json(value)


@settings(max_examples=EXAMPLES, deadline=None, database=None)
@given(values)
def test_written_text_reads_back_as_json_reads_it(value):
    try:
        text = dumps(value)
    except ValueError:
        return  # NaN or infinity somewhere
    assert veldra._json_loads(text) == json.loads(text)
