#!/usr/bin/env python3
"""The C sources of the coverage benchmarks' repository, written into a git work tree.

  gen_c_repo.py base REPO LINES FILES
      FILES files of LINES / FILES lines each ("line N"), spread over module and package folders.
  gen_c_repo.py branch REPO LINES FILES STEP COUNT
      rewrites COUNT of them, every STEP-th from the first, with every tenth line changed.
"""
import os
import sys


def path(repo, n):
    return os.path.join(repo, f"src/module{n % 113}/pkg{n % 7}", f"file{n}.c")


def main():
    mode, repo, lines, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    per = lines // files
    if mode == "base":
        body = "".join(f"line {i}\n" for i in range(1, per + 1))
        for n in range(files):
            os.makedirs(os.path.dirname(path(repo, n)), exist_ok=True)
            with open(path(repo, n), "w") as f:
                f.write(body)
    elif mode == "branch":
        step, count = int(sys.argv[5]), int(sys.argv[6])
        body = "".join(f"line {i}{' changed' if i % 10 == 0 else ''}\n" for i in range(1, per + 1))
        for n in range(0, step * count, step):
            with open(path(repo, n), "w") as f:
                f.write(body)
    else:
        sys.exit(f"gen_c_repo.py: unknown mode {mode}")


main()
