#!/usr/bin/env python3
"""Fails on an include that runs up a layer of the source tree, or between folders of one layer.

Layers, lowest first: the library's parts (value, process, config, link, record, derive,
exchange), then the simulator's core, its equipment, the plant as a whole (the plant check,
saved states, the node reference: what reads the class table), then recording, monitor and scenario
(which never include one another), then app, then the programs' mains in src/. A file may
include its own folder and anything in a lower layer. The demo controller is a program of its
own on top of the library. Usage: layers_test.py SOURCE_DIR
"""
import os
import re
import sys

LAYERS = [
    ["zeblib/value"], ["zeblib/process"], ["zeblib/config"], ["zeblib/link"],
    ["zeblib/record"], ["zeblib/derive"], ["zeblib/exchange"],
    ["zebsimulator/core"], ["zebsimulator/equipment"], ["zebsimulator/plant"],
    ["zebsimulator/recording", "zebsimulator/monitor", "zebsimulator/scenario"],
    ["zebsimulator/app", "democontroller"],
    [""],  # the mains beside the folders
]


def layer_of(folder):
    for rank, folders in enumerate(LAYERS):
        if folder in folders:
            return rank
    return None


def main():
    src = os.path.join(sys.argv[1], "src")
    faults = []
    unknown = set()
    for dirpath, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            folder = os.path.relpath(dirpath, src).replace(os.sep, "/")
            folder = "" if folder == "." else folder
            mine = layer_of(folder)
            if mine is None:
                if folder not in unknown:
                    unknown.add(folder)
                    faults.append(f"src/{folder}: a folder no layer names; add it to "
                                  f"{os.path.basename(__file__)}")
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                    if not m:
                        continue
                    target = os.path.dirname(m.group(1))
                    if target == folder or target == "":
                        continue
                    theirs = layer_of(target)
                    where = f"src/{os.path.relpath(path, src)}:{number}"
                    if theirs is None:
                        faults.append(f"{where}: includes {m.group(1)}, in no known layer")
                    elif theirs > mine:
                        faults.append(f"{where}: {folder or 'src'} includes {m.group(1)}, "
                                      f"a higher layer")
                    elif theirs == mine:
                        faults.append(f"{where}: {folder} includes {m.group(1)}, a folder "
                                      f"of its own layer")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} includes against the layers" if faults else "layers hold")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
