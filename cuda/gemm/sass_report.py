#!/usr/bin/env python3
"""Tensor-core instruction counts of the search kernels in the compiled code.

usage: sass_report.py OUTPUT CUOBJDUMP VARIANT=OBJECT...

Counts, per kernel and architecture, the MMA, TMA and asynchronous-copy
instructions of cuobjdump -sass, and checks them against what the block tile
needs per k-tile (gemm_g, gemm_gmma_cta_g) or per tile (the Hopper TMA kernel,
whose 16 stages are unrolled). A kernel whose count differs fails the check.
"""
import re
import subprocess
import sys
from collections import Counter, defaultdict

COUNTED = ("IMMA", "IGMMA", "HGMMA", "UTMALDG", "LDGSTS", "LDSM", "SYNCS")

# kernel family: (mnemonic, required count in the compiled body, what it covers)
REQUIRED = {
    # 128x256x64 block tile, 8 warps of m16n8k32: (2 x 16 tiles) x 2 k-blocks per warp per k-tile
    "gemm_g": ("IMMA", 2 * 16 * 2, "per warp per k-tile (loop body)"),
    # 64x256 per consumer warpgroup, 4 wgmma of K 32 per 128-wide stage, 16 stages unrolled
    "gemm_hopper_tma_bound_g": ("IGMMA", 4 * 16, "per warpgroup per tile (16 stages x 4)"),
    # 64x256 per warpgroup, 2 wgmma of K 32 per 64-wide k-tile
    "gemm_gmma_cta_g": ("IGMMA", 2, "per warpgroup per k-tile (loop body)"),
}


def instance(fam, mangled):
    m = re.search(r"%sILb(\d)ELb(\d)E" % fam, mangled)
    if fam == "gemm_g" and m:
        return {("1", "0"): "fused", ("0", "1"): "write-out", ("0", "0"): "plain"}[m.groups()]
    m = re.search(r"%sILb(\d)E" % fam, mangled)
    if fam == "gemm_gmma_cta_g" and m:
        return "write-out" if m.group(1) == "1" else "plain"
    return "fused"


def family(mangled):
    for name in sorted(REQUIRED, key=len, reverse=True):
        if re.search(r"\d%s" % name, mangled):
            return name
    return None


def parse(sass):
    counts = defaultdict(Counter)
    arch, func = None, None
    for line in sass.splitlines():
        m = re.search(r"arch = (sm_\w+)", line)
        if m:
            arch = m.group(1)
        m = re.search(r"Function : (\S+)", line)
        if m:
            func = (arch, m.group(1))
            counts[func]
            continue
        m = re.search(r"/\*[0-9a-f]{4,}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9]*)", line)
        if m and func is not None and m.group(1) in COUNTED:
            counts[func][m.group(1)] += 1
    return counts


def main():
    output, cuobjdump, pairs = sys.argv[1], sys.argv[2], sys.argv[3:]
    lines, failures = [], 0
    for pair in pairs:
        variant, obj = pair.split("=", 1)
        sass = subprocess.run([cuobjdump, "-sass", obj], check=True, capture_output=True, text=True).stdout
        lines.append("variant %s" % variant)
        for (arch, func), c in sorted(parse(sass).items()):
            fam = family(func)
            if fam is None:
                continue
            mnemonic, required, what = REQUIRED[fam]
            got = c[mnemonic]
            ok = got == required
            failures += not ok
            detail = " ".join("%s=%d" % (k, c[k]) for k in COUNTED if c[k])
            lines.append("  %-8s %-24s %-9s %s %d (%s, need %d)%s  [%s]" %
                         (arch, fam, instance(fam, func), mnemonic, got, what, required,
                          "" if ok else "  MISMATCH", detail))
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
