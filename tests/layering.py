#!/usr/bin/env python3
"""Fails when a source file includes a header from a layer above its own."""
import pathlib
import re
import sys

LAYERS = [
    {"core"},
    {"hooks", "config", "log", "fs", "cache", "queue", "device", "auth", "validation",
     "gateway", "service_mesh", "observability", "protocol", "module_rpc", "database"},
    {"app"},
    {"py"},
]
RANK = {d: i for i, layer in enumerate(LAYERS) for d in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.M)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    bad = []
    for f in sorted(src.rglob("*")):
        if f.suffix not in {".hpp", ".cpp", ".inc", ".h"}:
            continue
        top = f.relative_to(src).parts[0]
        if top not in RANK:
            bad.append(f"{f}: folder '{top}' belongs to no layer")
            continue
        for m in INCLUDE.finditer(f.read_text(errors="replace")):
            target = m.group(1)
            if target in RANK and RANK[target] > RANK[top]:
                bad.append(f"{f}: includes {target}/ from a higher layer")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
