#!/usr/bin/env python3
"""Fails when a file under src/ includes a layer above its own, or a feature includes another feature.

The layers, lowest first: platform, manifest, store, features, shell. The libraries' link order already
refuses a call upwards; this also catches a header that reaches up."""
import os
import re
import sys

LAYERS = ["platform", "manifest", "store", "features", "shell"]
root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
faults = []
for folder, _, files in os.walk(root):
    for name in files:
        path = os.path.join(folder, name)
        parts = os.path.relpath(path, root).split(os.sep)
        if len(parts) < 2 or parts[0] not in LAYERS:
            continue
        with open(path, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                target = m.group(1).split("/")
                if target[0] not in LAYERS:
                    continue
                upward = LAYERS.index(target[0]) > LAYERS.index(parts[0])
                sideways = parts[0] == target[0] == "features" and parts[1] != target[1]
                if upward or sideways:
                    faults.append(f"src/{'/'.join(parts)}:{number}: includes {m.group(1)}")
for fault in faults:
    print(fault, file=sys.stderr)
if faults:
    print("each layer may include only the layers below it (and a feature no other feature)", file=sys.stderr)
sys.exit(1 if faults else 0)
