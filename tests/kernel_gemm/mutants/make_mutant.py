#!/usr/bin/env python3
"""Writes a broken copy of a kernel header for the PTX executor's mutation tests.

make_mutant.py SOURCE OUT NAME

Each edit must match the source exactly once, so a change to gemm_g that
moves what it breaks stops the build instead of testing nothing.
"""
import pathlib
import sys

SECOND_MMA = "    cute::gemm(mma, tCrA(_, _, 1), tCrB(_, _, 1), accum);\n"
FOLD_END = "        atomicXor(&cells[cell_word(rl, cl, word)], v);\n      }\n    }\n"
HOPPER_WAIT = "      warpgroup_wait<0>();\n      warpgroup_fence_operand(accum);\n      arrive_barrier(empty[slot]);\n"
HOPPER_FOLD = ("      uint32_t v = 0;\n      CUTE_UNROLL\n"
               "      for (int i = 0; i < size(accum); ++i) v ^= static_cast<uint32_t>(accum(i));\n")
CTA_SLICE_WAIT = "    if (slice_done) {\n      warpgroup_wait<0>();\n"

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
    # The Hopper kernels (hopper_tma_bound.cuh, gemm_gmma_cta.cuh).
    # The producer waits on the empty barriers with the phase, not phase ^ 1.
    "empty_wait_parity": [("wait_barrier(empty[slot], phase ^ 1);", "wait_barrier(empty[slot], phase);")],
    # The TMA copies take the K slice for the tile and the tile for the K slice.
    "tma_coordinates_swapped": [("tAgA(_, mb, s)", "tAgA(_, s, mb)"), ("tBgB(_, nb, s)", "tBgB(_, s, nb)")],
    # Each stage's fold reads the accumulators before the wgmma wait.
    "fold_before_wgmma_wait": [(HOPPER_WAIT + HOPPER_FOLD, HOPPER_FOLD + HOPPER_WAIT)],
    # The accumulators are not cleared for the next tile of a block: only a
    # block that walks several tiles goes wrong.
    "accumulators_carried": [("    clear(accum);\n", "")],
    # The full barrier expects the bytes of A's box only.
    "transaction_bytes_short": [("set_barrier_transaction_bytes(full[slot], kTmaStageBytes);",
                                 "set_barrier_transaction_bytes(full[slot], uint32_t(kTmaSmemA));")],
    # gemm_gmma_cta_g's slice wait lets two groups stay in flight: the stage
    # the older reads is loaded again under it.
    "cta_slice_wait_two": [(CTA_SLICE_WAIT, CTA_SLICE_WAIT.replace("<0>", "<2>"))],
    # gemm_gmma_cta_g folds a slice with its last group still in flight.
    "cta_slice_wait_one": [(CTA_SLICE_WAIT, CTA_SLICE_WAIT.replace("<0>", "<1>"))],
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
