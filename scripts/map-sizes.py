#!/usr/bin/env python3
"""Where a MinGW program's bytes go, from its GNU ld map: the bytes each library (or object
given on the command line) puts into the sections that the stripped program file carries,
largest first, and, with --members LIBRARY, the bytes of that library's members.

    python3 scripts/map-sizes.py build-windows/tarnel-setup.map
    python3 scripts/map-sizes.py build-windows/tarnel-setup.map --members libstdc++.a
"""
import argparse
import collections
import os
import re

# Output sections whose contents are in the file; .bss and the debugging sections are not, or
# not after strip.
FILE_SECTIONS = {".text", ".data", ".rdata", ".pdata", ".xdata", ".tls", ".CRT", ".rsrc",
                 ".reloc", ".idata", ".edata"}
# An input section's line: " .text  0xADDRESS  0xSIZE  FILE"; a long name puts the address,
# size and file on the next line.
PLACED = re.compile(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$")
NAMED = re.compile(r"^ (\.\S+|COMMON)(\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+\S.*)?$")


def input_sizes(map_text):
    """Bytes by input file ("lib.a(member.o)" or "object.o") in the file's sections."""
    sizes = collections.Counter()
    layout = map_text.split("Linker script and memory map", 1)[1]
    output = None
    named = False
    for line in layout.splitlines():
        if line.startswith("."):
            output = line.split()[0]
            continue
        match = NAMED.match(line)
        if match:
            named = match.group(2) is None
            if named:
                continue
            line = match.group(2)
        elif not named:
            continue
        named = False
        placed = PLACED.match(line)
        if placed and output in FILE_SECTIONS:
            sizes[placed.group(2)] += int(placed.group(1), 16)
    return sizes


def library(input_file):
    return os.path.basename(input_file.split("(", 1)[0])


def member(input_file):
    return input_file.rsplit("(", 1)[-1].rstrip(")") if "(" in input_file else input_file


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("map")
    parser.add_argument("--members", metavar="LIBRARY")
    parser.add_argument("--top", type=int, default=30)
    args = parser.parse_args()
    with open(args.map, encoding="utf-8", errors="replace") as f:
        sizes = input_sizes(f.read())
    groups = collections.Counter()
    for input_file, size in sizes.items():
        if args.members is None:
            groups[library(input_file)] += size
        elif library(input_file) == args.members:
            groups[member(input_file)] += size
    total = sum(groups.values())
    for name, size in groups.most_common(args.top):
        print(f"{size:>11,} {100 * size / max(total, 1):5.1f} %  {name}")
    print(f"{total:>11,}          total")


if __name__ == "__main__":
    main()
