#!/usr/bin/env python3
"""Writes a broken copy of gemm_g.cuh for the PTX executor's mutation tests.

make_mutant.py SOURCE OUT NAME

Each edit must match the source exactly once, so a change to gemm_g that
moves what it breaks stops the build instead of testing nothing.
"""
import pathlib
import sys

SECOND_MMA = "    cute::gemm(mma, tCrA(_, _, 1), tCrB(_, _, 1), accum);\n"
FOLD_END = "        atomicXor(&cells[cell_word(rl, cl, word)], v);\n      }\n    }\n"

EDITS = {
    # No edit: the copy built the mutants' way must find what the library does.
    "unbroken": [],
    # The stage just fetched into becomes the next one to read from, so the
    # next fetch overwrites the stage being read.
    "stage_rotation": [("    write_stage = read_stage;\n",
                        "    write_stage = read_stage + 1 == kStages ? 0 : read_stage + 1;\n")],
    # The fold reads the running sums before the second k-block is added.
    "fold_before_second_mma": [(SECOND_MMA, ""), (FOLD_END, FOLD_END + SECOND_MMA)],
    # The accumulator's M and N modes swapped in the fold.
    "accum_modes_swapped": [("accum(e, i, n)", "accum(e, n, i)")],
}


def main():
    source, out, name = sys.argv[1:]
    text = pathlib.Path(source).read_text()
    for old, new in EDITS[name]:
        if text.count(old) != 1:
            sys.exit(f"make_mutant.py: {name}: {old!r} is not in {source} exactly once")
        text = text.replace(old, new)
    out = pathlib.Path(out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)


if __name__ == "__main__":
    main()
