#!/usr/bin/env python3
"""Resource report of the kernel library's device code, from the ptxas output
kept by capture_log.sh for each variant's compile.

Usage: resource_report.py OUT VARIANT:REGISTER_LIMIT:LOG ...

Writes one line per kernel and GPU architecture (registers, spill bytes,
stack, static shared memory) to OUT and to standard output, and exits 1 when
a kernel spills or uses more registers than its variant allows.
"""
import os
import re
import subprocess
import sys

ENTRY = re.compile(r"^ptxas info\s*: Compiling entry function '([^']+)' for '([^']+)'")
PROPS = re.compile(r"^ptxas info\s*: Function properties for (\S+)")
FRAME = re.compile(r"^\s*(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"^ptxas info\s*: Used (\d+) registers")
SMEM = re.compile(r"(\d+) bytes smem")


def demangle(names):
    if not names:
        return {}
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout
        return dict(zip(names, out.splitlines()))
    except (OSError, subprocess.CalledProcessError):
        return {n: n for n in names}


def nested_name(mangled):
    """The qualified name at the front of a mangled name c++filt left alone."""
    pos = 3 if mangled.startswith("_ZN") else 2
    parts = []
    while pos < len(mangled) and mangled[pos].isdigit():
        end = pos
        while mangled[end].isdigit():
            end += 1
        length = int(mangled[pos:end])
        parts.append(mangled[end:end + length])
        pos = end + length
    return "::".join(parts) + "<...>" if parts else mangled


def short_name(name):
    """The kernel's name with its leading template arguments only."""
    if name.startswith("_Z"):
        return nested_name(name)
    if name.startswith("void "):
        name = name[5:]
    lt = name.find("<")
    if lt < 0:
        return name.split("(")[0]
    depth, commas = 0, []
    for i in range(lt, len(name)):
        c = name[i]
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
            if depth == 0:
                break
        elif c == "," and depth == 1:
            commas.append(i)
            if len(commas) == 2:
                break
    if not commas:
        return name.split("(")[0]
    # The flags first: one or two leading arguments, short ones only.
    keep = commas[1] if len(commas) == 2 and commas[1] - commas[0] <= 40 else commas[0]
    return name[:keep] + ", ...>"


def parse(log_text):
    """Yields (kernel, arch, registers, stack, spill_stores, spill_loads, smem)."""
    kernels = []
    frames = {}
    current = None
    props_for = None
    for line in log_text.splitlines():
        m = ENTRY.match(line)
        if m:
            current = {"name": m.group(1), "arch": m.group(2), "regs": None, "smem": 0}
            kernels.append(current)
            continue
        m = PROPS.match(line)
        if m:
            props_for = m.group(1)
            continue
        m = FRAME.match(line)
        if m and props_for is not None:
            arch = current["arch"] if current else ""
            frames[(props_for, arch)] = tuple(int(g) for g in m.groups())
            props_for = None
            continue
        m = USED.match(line)
        if m and current is not None:
            current["regs"] = int(m.group(1))
            s = SMEM.search(line)
            current["smem"] = int(s.group(1)) if s else 0
    for k in kernels:
        stack, stores, loads = frames.get((k["name"], k["arch"]), (0, 0, 0))
        yield k["name"], k["arch"], k["regs"] or 0, stack, stores, loads, k["smem"]


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out_path = argv[1]
    lines = []
    failures = []
    for spec in argv[2:]:
        variant, limit, log = spec.split(":", 2)
        limit = int(limit)
        with open(log, encoding="utf-8", errors="replace") as f:
            rows = list(parse(f.read()))
        if not rows:
            failures.append(f"{variant}: no kernels found in {log}")
        names = demangle(sorted({r[0] for r in rows}))
        lines.append(f"variant {variant} (register limit {limit})")
        lines.append(f"  {'arch':<9}{'regs':>5}{'spill st':>9}{'spill ld':>9}{'stack':>7}{'smem':>8}  kernel")
        for name, arch, regs, stack, stores, loads, smem in sorted(rows, key=lambda r: (r[1], r[0])):
            pretty = short_name(names.get(name, name))
            lines.append(f"  {arch:<9}{regs:>5}{stores:>9}{loads:>9}{stack:>7}{smem:>8}  {pretty}")
            if stores or loads:
                failures.append(f"{variant} {arch} {pretty}: spills {stores} bytes stored, {loads} loaded")
            if regs > limit:
                failures.append(f"{variant} {arch} {pretty}: {regs} registers, limit {limit}")
    lines.append("")
    lines.extend(f"FAIL {f}" for f in failures)
    lines.append("resource check: " + ("FAILED" if failures else "clean"))
    text = "\n".join(lines) + "\n"
    sys.stdout.write(text)
    if failures:
        # No report file: the build step stays out of date until the code is clean.
        if os.path.exists(out_path):
            os.remove(out_path)
        return 1
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
