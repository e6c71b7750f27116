"""Example tests for examples/ymr/runner.py."""


def test_addition():
    assert 2 + 2 == 4


def test_subtraction():
    assert 7 - 5 == 2


def test_multiplication():
    assert 6 * 7 == 42


def test_division():
    assert 9 // 2 == 4
