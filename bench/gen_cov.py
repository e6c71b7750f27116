#!/usr/bin/env python3
"""Writes large coverage reports for the benchmarks.

  gen_cov.py lcov <path> <DA lines> <files> [<root>]
                                              an LCOV trace as geninfo writes it, its
                                              sources under <root> (default /home/ci/work/)
  gen_cov.py jacoco <path> <size in MB>       a multi-module JaCoCo XML report
"""
import sys


def lcov(path, lines, files, root="/home/ci/work/"):
    per_file = lines // files
    with open(path, "w") as f:
        for n in range(files):
            out = [f"TN:\nSF:{root}src/module{n % 113}/pkg{n % 7}/file{n}.c\n",
                   f"FN:1,func{n}\nFNDA:3,func{n}\nFNF:1\nFNH:1\n"]
            for i in range(1, per_file + 1):
                out.append(f"DA:{i},{0 if (i // 9) % 4 == 0 else (i * 7919) % 100000}\n")
            out.append(f"LF:{per_file}\nLH:{per_file}\nend_of_record\n")
            f.write("".join(out))


def jacoco(path, size_mb):
    target = size_mb * 1024 * 1024
    written = 0
    with open(path, "w") as f:
        head = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><!DOCTYPE report PUBLIC '
                '"-//JACOCO//DTD Report 1.1//EN" "report.dtd"><report name="bench">'
                '<sessioninfo id="h" start="1" dump="2"/>')
        f.write(head)
        written += len(head)
        p = 0
        while written < target:
            out = [f'<group name="module{p}"><package name="com/acme/m{p}/pkg">']
            for c in range(20):
                out.append(f'<class name="com/acme/m{p}/pkg/C{c}" sourcefilename="C{c}.java">')
                for m in range(10):
                    out.append(f'<method name="m{m}" desc="()V" line="{m * 10 + 1}">'
                               '<counter type="INSTRUCTION" missed="3" covered="7"/>'
                               '<counter type="LINE" missed="1" covered="2"/></method>')
                out.append('<counter type="CLASS" missed="0" covered="1"/></class>')
            for c in range(20):
                out.append(f'<sourcefile name="C{c}.java">')
                for nr in range(1, 201):
                    mi, ci = (nr % 3, (nr * 5) % 7)
                    mb, cb = ((nr % 4, nr % 2) if nr % 5 == 0 else (0, 0))
                    out.append(f'<line nr="{nr}" mi="{mi}" ci="{ci}" mb="{mb}" cb="{cb}"/>')
                out.append('<counter type="LINE" missed="10" covered="190"/></sourcefile>')
            out.append('</package></group>')
            text = "".join(out)
            f.write(text)
            written += len(text)
            p += 1
        f.write('<counter type="LINE" missed="1" covered="1"/></report>\n')


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "lcov":
        lcov(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), *sys.argv[5:6])
    else:
        jacoco(sys.argv[2], int(sys.argv[3]))
