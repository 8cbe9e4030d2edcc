#!/usr/bin/env python3
"""Checks that no two source files of one folder call each other, directly or round a circle.

The layering check sees folders only: inside a folder, a.cpp may call b.cpp, which calls c.cpp,
which calls a.cpp again, and nothing then has one place to be read or tested first. This check
reads the compiled objects of a build (one NAME.cpp.o per source): a file calls another when one of
its undefined symbols is defined by that other file alone. Calls between folders are the layering
check's; calls inside one folder must not close a circle.

Usage: check_circles.py OBJECT_DIR   (e.g. build/CMakeFiles/updatecore.dir)
Exit status 0 when there is no circle, 1 with one line per circle otherwise.
"""
import pathlib
import subprocess
import sys

DEFINED_KINDS = set("TDBRVWu")


def symbols(obj):
    """The symbols an object defines and those it needs."""
    out = subprocess.run(["nm", "-P", str(obj)], capture_output=True, text=True, check=True).stdout
    defined, needed = set(), set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) < 2:
            continue
        name, kind = parts[0], parts[1]
        if kind == "U":
            needed.add(name)
        elif kind in DEFINED_KINDS:
            defined.add(name)
    return defined, needed


def calls(objdir):
    """Maps each source (relative path without .cpp) to the sources of its folder it calls."""
    objs = {str(o.relative_to(objdir))[:-len(".cpp.o")]: o for o in objdir.rglob("*.cpp.o")}
    definers, needs = {}, {}
    for src, obj in objs.items():
        defined, needed = symbols(obj)
        needs[src] = needed
        for name in defined:
            definers.setdefault(name, set()).add(src)
    graph = {src: set() for src in objs}
    for src, needed in needs.items():
        folder = pathlib.PurePath(src).parent
        for name in needed:
            owners = definers.get(name, set())
            if len(owners) != 1:
                continue
            (owner,) = owners
            if owner != src and pathlib.PurePath(owner).parent == folder:
                graph[src].add(owner)
    return graph


def circles(graph):
    """The strongly connected groups of more than one source (Tarjan), each sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(max(1000, 4 * len(graph)))
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__.strip().splitlines()[-2])
    objdir = pathlib.Path(argv[1])
    if not any(objdir.rglob("*.cpp.o")):
        raise SystemExit(f"check_circles: no objects under {objdir}: build first")
    graph = calls(objdir)
    found = circles(graph)
    for group in found:
        ring = " -> ".join(f"{g}.cpp" for g in group)
        print(f"call circle inside {pathlib.PurePath(group[0]).parent}/: {ring}")
    if not found:
        print(f"check_circles: {len(graph)} sources, no call circle inside a folder")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
