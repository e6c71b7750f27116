#!/usr/bin/env python3
"""A small test runner that speaks the agent protocol of `zorv ymr`.

It finds the functions named test_* in the files tests/test_*.py beside it (or in the directory
EXAMPLE_TESTS_DIR names). Under `zorv ymr` (YMR_SERVER set) the collecting runner (YMR_RUNNER_ID
"0", or none) posts the list of tests; every runner then asks for batches until it is told to
terminate, runs them and posts their results. Without YMR_SERVER it runs every test itself.
Standard library only.
"""

import importlib.util
import json
import os
import sys
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the tree whose hashes decide what runs

HERE = os.path.dirname(os.path.abspath(__file__))


def discover(directory):
    """Every test as (id, function), ids "<file>::<function>" in file and definition order."""
    tests = []
    for name in sorted(os.listdir(directory)):
        if not (name.startswith("test_") and name.endswith(".py")):
            continue
        spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(directory, name))
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for attr, value in vars(module).items():
            if attr.startswith("test_") and callable(value):
                tests.append((f"{name}::{attr}", value))
    return tests


def run(test_id, fn):
    """Runs one test and prints its outcome: (status, duration in ns)."""
    start = time.monotonic_ns()
    try:
        fn()
        status = "passed"
    except Exception as e:  # a failing test must not end the runner
        status = "failed"
        print(f"  {type(e).__name__}: {e}", flush=True)
    duration = time.monotonic_ns() - start
    print(f"{status.upper()} {test_id} ({duration / 1e6:.1f} ms)", flush=True)
    return status, duration


def post(server, path, body):
    request = urllib.request.Request(
        server + path,
        data=json.dumps(body).encode(),
        headers={"Content-Type": "application/json"},
        method="POST",
    )
    with urllib.request.urlopen(request) as answer:
        text = answer.read()
    return json.loads(text) if text.strip() else {}


def main():
    tests = discover(os.environ.get("EXAMPLE_TESTS_DIR") or os.path.join(HERE, "tests"))
    by_id = dict(tests)
    server = os.environ.get("YMR_SERVER")
    if not server:
        outcomes = [run(test_id, fn)[0] for test_id, fn in tests]
        return 1 if "failed" in outcomes else 0

    runner = os.environ.get("YMR_RUNNER_ID", "default")
    if runner in ("0", "default"):
        collected = {
            test_id: {"prevent_skipping": bool(getattr(fn, "prevent_skipping", False))}
            for test_id, fn in tests
        }
        post(server, "/tests/collected", {"runner_id": runner, "tests": collected})
        print(f"collected {len(collected)} tests", flush=True)

    failed = False
    ran = 0
    while True:
        batch = post(server, "/tests/new-batch", {"runner_id": runner})
        ids = batch.get("test_ids") or []
        if batch.get("terminate") or not ids:
            break
        results = {}
        for test_id in ids:
            status, duration = run(test_id, by_id[test_id])
            results[test_id] = {"status": status, "duration_ns": duration}
            failed = failed or status == "failed"
            ran += 1
        post(server, "/tests/results",
             {"runner_id": runner, "tests": results, "ignore_patterns": [],
              "coverage": {"files": {}}})
    print(f"runner {runner} ran {ran} tests", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
