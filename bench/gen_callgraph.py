#!/usr/bin/env python3
"""Writes call-graph files for the benchmarks: gen_callgraph.py <folder> <size in MB> [shape].

Shapes:
  agent    what the language agents write: every line an object of all three nodes, "Test",
           "Source" and "Resource", each with all eleven members in their own names' case, the
           unused partner all empty; with visibility files ("<id>,<id>" lines) of about a
           fifth of the size beside the call-graph files (the default).
  compact  lower-case member names, only the members that are set, the unused partner
           left out, no visibility files.
Both: 5,000 tests, 200,000 distinct partners, a tenth of them resources, files of 64 MB.
Writes <folder>/expected with the counts the parser must find: "<nodes> nodes <relations>
relations"."""
import os
import sys

d, size_mb = sys.argv[1], int(sys.argv[2])
shape = sys.argv[3] if len(sys.argv) > 3 else "agent"
if shape not in ("agent", "compact"):
    sys.exit(f"unknown shape {shape!r}: agent or compact")
os.makedirs(d, exist_ok=True)
target = size_mb * 1024 * 1024
cg_target = target * 4 // 5 if shape == "agent" else target
B = {True: "true", False: "false"}


def node(package="", method="", id=0, class_id=0, params="", klass="", type="",
         reflection=False, always=False, file="", failed=False):
    return (f'{{"Package":"{package}","Method":"{method}","ID":{id},"ClassID":{class_id},'
            f'"Params":"{params}","Class":"{klass}","Type":"{type}",'
            f'"CallsReflection":{B[reflection]},"AlwaysRun":{B[always]},"File":"{file}",'
            f'"HasFailed":{B[failed]}}}')


EMPTY = node()
nodes, partners = set(), set()
written = i = part = 0
out = open(os.path.join(d, f"cg{part}.json"), "w")
while written < cg_target:
    t = 1_000_000 + i % 5000
    p = i % 200_000
    resource = p % 10 == 0
    if shape == "agent":
        test = node(f"com.example.suite{t % 50}", f"test_{t}", t, t // 10, "", f"Test{t}",
                    "test", False, t % 97 == 0, f"src/test/java/com/example/Test{t}.java",
                    t % 31 == 0)
        if resource:
            line = f'{{"Test":{test},"Source":{EMPTY},"Resource":{node(id=p, file=f"res/data{p}.json")}}}\n'
        else:
            src = node(f"com.example.core{p % 40}", f"handle{p}", p, p // 7, "java.lang.String",
                       f"Service{p % 900}", "", p % 13 == 0)
            line = f'{{"Test":{test},"Source":{src},"Resource":{EMPTY}}}\n'
    else:
        test = (f'{{"package":"com.example.suite{t % 50}","method":"test_{t}","id":{t},'
                f'"classID":{t // 10},"params":"","class":"Test{t}","type":"test",'
                f'"file":"src/test/java/com/example/Test{t}.java"}}')
        if resource:
            line = f'{{"test":{test},"resource":{{"id":{p},"file":"res/data{p}.json"}}}}\n'
        else:
            line = (f'{{"test":{test},"source":{{"package":"com.example.core{p % 40}",'
                    f'"method":"handle{p}","id":{p},"classID":{p // 7},"params":"java.lang.String",'
                    f'"class":"Service{p % 900}","callsReflection":{B[p % 13 == 0]},'
                    f'"alwaysRun":false}}}}\n')
    out.write(line)
    written += len(line)
    nodes.add(t)
    nodes.add(p)
    partners.add(p)
    i += 1
    if written // (64 * 1024 * 1024) > part:
        out.close()
        part += 1
        out = open(os.path.join(d, f"cg{part}.json"), "w")
out.close()

# Visibility: which classes a test class can see, repeats included, as the agents append them.
vis_written = j = vpart = 0
vis = None
while shape == "agent" and vis_written < target - cg_target:
    if vis is None or vis_written // (16 * 1024 * 1024) > vpart - 1:
        if vis:
            vis.close()
        vis = open(os.path.join(d, f"vis{vpart}.csv"), "w")
        vpart += 1
    a = 100_000 + (j // 40) % 20_000
    b = 100_000 + (j * 7919) % 30_000
    line = f"{a},{b}\n"
    vis.write(line)
    vis_written += len(line)
    j += 1
if vis:
    vis.close()
open(os.path.join(d, "expected"), "w").write(f"{len(nodes)} nodes {len(partners)} relations\n")
