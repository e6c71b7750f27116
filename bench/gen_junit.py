#!/usr/bin/env python3
"""Writes a large JUnit report for the benchmarks: gen_junit.py <path> <size in MB>.

Suites of 1,000 test cases (about 1,000 cases per MB), 10 % failures with multi-KB stack
traces, system-out on every case, CR LF line ends."""
import sys
path, size_mb = sys.argv[1], int(sys.argv[2])
cases = size_mb * 1000
per_suite = 1000
nl = "\r\n"
out_text = ("INFO  [main] c.e.Service - request handled in 12 ms, cache hit ratio 0.97 & ok" + nl) * 5
frames = "".join(
    f"\tat com.example.service.layer{i % 7}.Handler{i}.process(Handler{i}.java:{100 + i}){nl}"
    for i in range(48))
trace = "java.lang.AssertionError: expected:&lt;200&gt; but was:&lt;500&gt;" + nl + frames
with open(path, "w", newline="") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>' + nl + "<testsuites>" + nl)
    n = 0
    while n < cases:
        s = n // per_suite
        f.write(f'  <testsuite name="com.example.Suite{s}" tests="{per_suite}" time="12.5">{nl}')
        buf = []
        for _ in range(min(per_suite, cases - n)):
            head = (f'    <testcase name="test_{n}_does_something" classname="com.example.Suite{s}"'
                    f' time="{(n % 997) / 1000:.3f}">{nl}')
            body = f"      <system-out><![CDATA[{out_text}]]></system-out>{nl}"
            if n % 10 == 0:
                body = (f'      <failure message="expected 200 but was 500" '
                        f'type="java.lang.AssertionError">{trace}</failure>{nl}') + body
            buf.append(head + body + "    </testcase>" + nl)
            n += 1
        f.write("".join(buf))
        f.write("  </testsuite>" + nl)
    f.write("</testsuites>" + nl)
