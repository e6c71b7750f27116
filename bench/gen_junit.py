#!/usr/bin/env python3
"""Writes a large JUnit report for the benchmarks: gen_junit.py <path> <size in MB> [shape].

Shapes (one MB is 2**20 bytes; the case counts are exact, the size close):
  mixed  1,000 cases per MB in suites of 1,000: 10 % failures with multi-KB stack traces,
         five lines of system-out on every case (the default).
  small  2,900 cases per MB, as a unit-test suite writes them: most cases one self-closing
         line, some with a line of output, 2 % failures with a short trace.
  large  100 cases per MB, as integration suites write them: tens of KB of log output per
         case, 20 % failures with long traces.
Every shape uses CR LF line ends. The numbers of cases and of failures are printed on stdout,
so that the readers' counts can be checked."""
import sys

path, size_mb = sys.argv[1], int(sys.argv[2])
shape = sys.argv[3] if len(sys.argv) > 3 else "mixed"
nl = "\r\n"
MB = 1 << 20


def frames(count, depth):
    return "".join(
        f"\tat com.example.service.layer{i % 7}.Handler{i}.process(Handler{i}.java:{100 + i}){nl}"
        for i in range(depth, depth + count))


def mixed(f):
    cases, per_suite = size_mb * 1000, 1000
    out_text = ("INFO  [main] c.e.Service - request handled in 12 ms, cache hit ratio 0.97 & ok"
                + nl) * 5
    trace = "java.lang.AssertionError: expected:&lt;200&gt; but was:&lt;500&gt;" + nl + frames(48, 0)
    n = failed = 0
    while n < cases:
        s = n // per_suite
        f.write(f'  <testsuite name="com.example.Suite{s}" tests="{per_suite}" time="12.5">{nl}')
        buf = []
        for _ in range(min(per_suite, cases - n)):
            head = (f'    <testcase name="test_{n}_does_something" classname="com.example.Suite{s}"'
                    f' time="{(n % 997) / 1000:.3f}">{nl}')
            body = f"      <system-out><![CDATA[{out_text}]]></system-out>{nl}"
            if n % 10 == 0:
                failed += 1
                body = (f'      <failure message="expected 200 but was 500" '
                        f'type="java.lang.AssertionError">{trace}</failure>{nl}') + body
            buf.append(head + body + "    </testcase>" + nl)
            n += 1
        f.write("".join(buf))
        f.write("  </testsuite>" + nl)
    return n, failed


def sized(f, cases, per_suite, make_case):
    """Suites of `per_suite` cases; make_case(n, suite, budget) writes case n in about
    `budget` bytes, the budget steering the file towards size_mb."""
    target = size_mb * MB
    written = n = failed = 0
    while n < cases:
        s = n // per_suite
        count = min(per_suite, cases - n)
        head = f'  <testsuite name="com.example.module{s % 13}.Suite{s}" tests="{count}">{nl}'
        buf = [head]
        written += len(head)
        for _ in range(count):
            budget = (target - written) // max(cases - n, 1)
            text, fail = make_case(n, s, budget)
            failed += fail
            buf.append(text)
            written += len(text)
            n += 1
        tail = "  </testsuite>" + nl
        buf.append(tail)
        written += len(tail)
        f.write("".join(buf))
    return n, failed


def small_case(n, s, budget):
    name = (f'    <testcase name="test_{n}_returns_the_expected_value" '
            f'classname="com.example.module{s % 13}.Suite{s}" time="{(n % 97) / 1000:.3f}"')
    if n % 50 == 0:
        body = (f'>{nl}      <failure message="expected &lt;{n}&gt; but was &lt;{n + 1}&gt;" '
                f'type="org.opentest4j.AssertionFailedError">{frames(4, n % 40)}</failure>{nl}'
                f'    </testcase>{nl}')
        return name + body, 1
    plain = name + "/>" + nl
    if n % 3 == 0 or budget <= len(plain) + 60:
        return plain, 0
    # A third of the cases carry no output, so the others carry their share of the size.
    room = budget * 3 // 2 - len(name) - 60
    line = f"DEBUG [worker-{n % 8}] c.e.Repository - loaded item {n} in {n % 41} ms{nl}"
    out = (line * (room // len(line) + 1))[:max(room, len(line))]
    return (name + f">{nl}      <system-out>{out}</system-out>{nl}    </testcase>{nl}"), 0


def large_case(n, s, budget):
    name = (f'    <testcase name="test_{n}_end_to_end_checkout" '
            f'classname="com.example.module{s % 13}.Suite{s}" time="{(n % 997) / 10:.1f}">{nl}')
    fail = n % 5 == 0
    body = ""
    if fail:
        body = (f'      <failure message="timed out after 30 s waiting for &quot;order-{n}&quot;" '
                f'type="java.util.concurrent.TimeoutException">{frames(120, 0)}</failure>{nl}')
    room = budget - len(name) - len(body) - 60
    log_line = f"2024-05-01T10:00:00Z INFO  [pool-{n % 8}] c.e.Checkout - step done & state ok{nl}"
    out = (log_line * (room // len(log_line) + 1))[:max(room, 0)]
    return (name + body + f"      <system-out><![CDATA[{out}]]></system-out>{nl}"
            f"    </testcase>{nl}"), int(fail)


with open(path, "w", newline="") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>' + nl + "<testsuites>" + nl)
    if shape == "mixed":
        n, failed = mixed(f)
    elif shape == "small":
        n, failed = sized(f, size_mb * 2900, 500, small_case)
    elif shape == "large":
        n, failed = sized(f, size_mb * 100, 50, large_case)
    else:
        sys.exit(f"unknown shape {shape!r}: mixed, small or large")
    f.write("</testsuites>" + nl)
print(n, failed)
