"""The UTF-8 conversions every module goes through, against Python's own codec."""

import pytest

import _pyglue_testmod as native

POLICIES = ["strict", "surrogatepass", "replace", "backslashreplace"]

# Bytes that UTF-8 decoding treats differently under each policy.
ENCODED = [
    b"",
    b"plain ascii",
    "中文 ✅ 🚀".encode(),
    b"before\x00after",          # embedded NUL: kept, not the end of the text
    b"\x00",
    b"bad \xff byte",            # invalid start byte
    b"cut \xe4\xb8",             # truncated sequence at the end
    b"\xed\xa0\x80 lone",        # an encoded lone surrogate
    b"\xc0\xaf overlong",
]

# Text that UTF-8 encoding treats differently under each policy.
TEXTS = ["", "plain", "中文 ✅", "nul\x00inside", "lone \udc80 surrogate", "\ud800", "pair \ud83d\ude80 halves"]


def outcome(call):
    try:
        return call()
    except UnicodeError as error:
        return type(error)


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("data", ENCODED)
def test_decoding_matches_python(data, policy):
    expected = outcome(lambda: data.decode("utf-8", policy))
    assert outcome(lambda: native.to_str(data, policy)) == expected


@pytest.mark.parametrize("policy", POLICIES)
@pytest.mark.parametrize("text", TEXTS)
def test_encoding_matches_python(text, policy):
    expected = outcome(lambda: text.encode("utf-8", policy))
    assert outcome(lambda: native.to_utf8(text, policy)) == expected


def test_surrogatepass_round_trips_lone_surrogates():
    text = "a\udc80b\ud800"
    assert native.to_str(native.to_utf8(text, "surrogatepass"), "surrogatepass") == text


def test_strict_decoding_names_the_bad_byte():
    with pytest.raises(UnicodeDecodeError) as caught:
        native.to_str(b"ok\x00\xff", "strict")
    assert (caught.value.start, caught.value.end) == (3, 4)


def test_encoding_a_non_str_is_a_type_error():
    # Every policy: the fallback for lone surrogates must not swallow it.
    for policy in POLICIES:
        with pytest.raises(TypeError):
            native.to_utf8(b"bytes", policy)
