#!/usr/bin/env python3
"""The plain pass of folder packing, as a yardstick for /H /S: whole folders,
largest first, each into the volume where it fits best among the fewest
volumes the sizes allow; the folders left over split file by file into the
gaps, onto new volumes only where nothing has room. Costs as on a folder
volume: each file its size in 512-byte units, each directory one unit on
every volume where a file needs it.

    folders_plain.py SIZES CAPACITY     (SIZES: "size path" lines)

Prints "VOLUMES SPLIT".
"""
import sys
from collections import defaultdict

UNIT = 512


def units(size):
    return (size + UNIT - 1) // UNIT


def dirs_of(path):
    parts = path.split("/")[:-1]
    return ["/".join(parts[: i + 1]) for i in range(len(parts))]


def main():
    sizes_file, capacity = sys.argv[1], int(sys.argv[2]) // UNIT
    files = []
    for line in open(sizes_file):
        size, path = line.rstrip("\n").split(" ", 1)
        files.append((units(int(size)), path))
    folders = defaultdict(list)
    for f in files:
        folders[dirs_of(f[1])[-1]].append(f)
    every_dir = {d for _, p in files for d in dirs_of(p)}
    total = sum(u for u, _ in files) + len(every_dir)
    count = -(-total // capacity)
    load = [0] * count
    dirs = [set() for _ in range(count)]
    where = {}

    def cost(b, group):
        need = set()
        for _, p in group:
            need.update(dirs_of(p))
        return sum(u for u, _ in group) + len(need - dirs[b])

    def put(b, group):
        load[b] += cost(b, group)
        for f in group:
            dirs[b].update(dirs_of(f[1]))
            where[f[1]] = b

    order = sorted(folders.values(), key=lambda g: -cost_whole(g))
    left = []
    for group in order:
        best = None
        for b in range(len(load)):
            c = cost(b, group)
            if load[b] + c <= capacity and (best is None or capacity - load[b] - c < best[0]):
                best = (capacity - load[b] - c, b)
        if best is None:
            left.extend(group)
        else:
            put(best[1], group)
    for f in sorted(left, key=lambda f: -f[0]):
        best = None
        for b in range(len(load)):
            c = cost(b, [f])
            if load[b] + c <= capacity and (best is None or capacity - load[b] - c < best[0]):
                best = (capacity - load[b] - c, b)
        if best is None:
            load.append(0)
            dirs.append(set())
            best = (0, len(load) - 1)
        put(best[1], [f])
    split = sum(1 for g in folders.values() if len({where[p] for _, p in g}) > 1)
    print(len([l for l in load if l]), split)


def cost_whole(group):
    need = set()
    for _, p in group:
        need.update(dirs_of(p))
    return sum(u for u, _ in group) + len(need)


if __name__ == "__main__":
    main()
