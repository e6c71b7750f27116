"""Example tests for examples/ymr/runner.py."""


def test_upper():
    assert "zorv".upper() == "ZORV"


def test_split():
    assert "a b c".split() == ["a", "b", "c"]


def test_always_runs():
    assert "".join(reversed("abc")) == "cba"


test_always_runs.prevent_skipping = True  # never skipped, whatever the store holds
