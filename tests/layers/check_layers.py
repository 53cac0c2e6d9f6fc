#!/usr/bin/env python3
"""Keeps the layers of src/ honest: calls and includes run downwards only.

  check_layers.py includes --src DIR --public DIR
      Every #include in src/<layer>/ names a header of the same layer, a lower
      one, or a public header of include/; anything else is reported with its
      file, line and include, and so is a source file outside the layers'
      folders.

  check_layers.py links --src DIR --public DIR --nm NM LAYER=ARCHIVE...
      Reads the symbols of the layers' static libraries. An object of a layer
      that uses a symbol defined by an object of a higher layer is reported
      (a call upwards that no include shows, such as a declaration written
      locally), and so is every loop of source files that depend on each
      other (by include or by symbol) through more than one layer.

Exit status: 0 when the rules hold, 1 when one is broken, 2 on bad use.
"""

import argparse
import os
import re
import subprocess
import sys

# From the bottom up: a layer may use its own files and those to its left.
LAYERS = ["port", "base", "support", "codec", "transport", "connection", "core", "export"]
RANK = {name: rank for rank, name in enumerate(LAYERS)}

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(src, path):
    """The layer a file of src/ belongs to (its first folder), or None."""
    parts = os.path.relpath(path, src).split(os.sep)
    return parts[0] if len(parts) > 1 and parts[0] in RANK else None


def source_files(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(root, name)


def resolve(src, public, including, name):
    """Where an include leads: (path, layer), layer "public" for include/,
    or (None, None) when the header is neither in src/ nor in include/."""
    candidates = [os.path.join(os.path.dirname(including), name), os.path.join(src, name)]
    for path in candidates:
        if os.path.isfile(path):
            layer = layer_of(src, path)
            if layer is not None:
                return os.path.normpath(path), layer
    path = os.path.join(public, name)
    if os.path.isfile(path):
        return os.path.normpath(path), "public"
    return None, None


def scan_includes(src, public):
    """Every quoted include of src/: (file, line, text, target path, target layer)."""
    found = []
    for path in source_files(src):
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if match:
                    target, layer = resolve(src, public, path, match.group(1))
                    found.append((path, number, match.group(1), target, layer))
    return found


def check_includes(args):
    src = os.path.abspath(args.src)
    public = os.path.abspath(args.public)
    problems = []
    for path in source_files(src):
        if layer_of(src, path) is None:
            problems.append(f"{os.path.relpath(path, os.path.dirname(src))}: is in no layer's folder "
                            f"({', '.join(LAYERS)})")
    checked = 0
    for path, number, text, target, layer in scan_includes(src, public):
        own = layer_of(src, path)
        if own is None:
            continue
        checked += 1
        where = f"{os.path.relpath(path, os.path.dirname(src))}:{number}"
        if target is None:
            problems.append(f'{where}: #include "{text}" is neither a header of src/ nor a public one')
        elif layer != "public" and RANK[layer] > RANK[own]:
            problems.append(f'{where}: #include "{text}": {own} must not include a header of {layer}, a higher layer')
    for problem in problems:
        print(problem)
    if checked == 0:
        print(f"no includes found below {src}: wrong folder?")
        return 1
    print(f"{checked} includes of {src} checked, {len(problems)} against the layers")
    return 1 if problems else 0


# nm -A -g: "archive:member: value type name" (the value is blank for U).
NM_LINE = re.compile(r"^(?P<archive>.*?):(?P<member>[^:]+):\s*(?:[0-9a-fA-F]+)?\s+(?P<type>[A-Za-z])\s+(?P<name>\S+)$")


def read_archive(nm, archive):
    """{member: (defined strong symbols, undefined symbols)} of one archive."""
    out = subprocess.run([nm, "-A", "-g", archive], check=True, capture_output=True, text=True).stdout
    members = {}
    for line in out.splitlines():
        match = NM_LINE.match(line)
        if not match:
            continue
        defined, undefined = members.setdefault(match["member"], (set(), set()))
        kind = match["type"]
        if kind == "U":
            undefined.add(match["name"])
        elif kind in "TDBRGSC":  # strong definitions; weak ones (inline, templates) are everywhere
            defined.add(match["name"])
    return members


def demangle(names):
    """The names as C++ spells them, where c++filt is at hand."""
    if not names:
        return []
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return list(names)
    lines = out.splitlines()
    return lines if len(lines) == len(names) else list(names)


def unit_of(src, path):
    """A header and its source file are one unit: src-relative path without suffix."""
    return os.path.splitext(os.path.relpath(path, src))[0].replace(os.sep, "/")


def member_unit(src, layer, member):
    """The unit of an archive member such as Connection.cpp.o (or .obj)."""
    stem = re.sub(r"\.(o|obj)$", "", member)
    matches = [p for p in source_files(os.path.join(src, layer)) if os.path.basename(p) == stem]
    return unit_of(src, matches[0]) if len(matches) == 1 else f"{layer}/{os.path.splitext(stem)[0]}"


def strongly_connected(graph):
    """Tarjan's components of {node: {successor: reason}}, iteratively."""
    index, low, on_stack, stack, components = {}, {}, set(), [], []
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, {}))))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = len(index)
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph.get(nxt, {})))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                components.append(sorted(component))
    return components


def shortest_path(graph, members, a, b):
    """The shortest way from a to another node b inside members (breadth first)."""
    previous = {a: None}
    frontier = [a]
    while frontier and b not in previous:
        following = []
        for node in frontier:
            for nxt in sorted(graph.get(node, {})):
                if nxt in members and nxt not in previous:
                    previous[nxt] = node
                    following.append(nxt)
        frontier = following
    path = [b]
    while path[-1] != a:
        path.append(previous[path[-1]])
    return list(reversed(path))


def loop_through(graph, component):
    """A loop inside a component that visits more than one layer, as a list of
    units from one unit of the lowest layer back to it."""
    members = set(component)
    rank = lambda unit: RANK[unit.split("/")[0]]
    start = min(component, key=rank)
    top = max(component, key=rank)
    return shortest_path(graph, members, start, top) + shortest_path(graph, members, top, start)[1:]


def check_links(args):
    src = os.path.abspath(args.src)
    archives = {}
    for item in args.archives:
        layer, _, archive = item.partition("=")
        if layer not in RANK or not archive:
            print(f"bad archive argument {item!r}: want LAYER=PATH with LAYER one of {', '.join(LAYERS)}")
            return 2
        archives[layer] = archive

    # Units and what each one defines and needs.
    definer = {}  # symbol -> unit
    needs = {}  # unit -> undefined symbols
    for layer, archive in archives.items():
        for member, (defined, undefined) in read_archive(args.nm, archive).items():
            unit = member_unit(src, layer, member)
            needs.setdefault(unit, set()).update(undefined)
            for symbol in defined:
                definer.setdefault(symbol, unit)
    if not definer:
        print("no symbols read from the archives: wrong files or nm?")
        return 1

    graph = {}  # unit -> {unit: reason}
    upward = []
    used = {}  # unit -> {unit: symbol}
    for unit, undefined in sorted(needs.items()):
        for symbol in sorted(undefined):
            target = definer.get(symbol)
            if target is None or target == unit:
                continue
            used.setdefault(unit, {}).setdefault(target, symbol)
            if RANK[target.split("/")[0]] > RANK[unit.split("/")[0]]:
                upward.append((unit, symbol, target))
    symbols = sorted({symbol for targets in used.values() for symbol in targets.values()} |
                     {symbol for _, symbol, _ in upward})
    readable = dict(zip(symbols, demangle(symbols)))
    for unit, targets in used.items():
        for target, symbol in targets.items():
            graph.setdefault(unit, {})[target] = f"uses {readable[symbol]}"
    for path, _, text, target, layer in scan_includes(src, os.path.abspath(args.public)):
        if target is None or layer == "public" or layer_of(src, path) is None:
            continue
        a, b = unit_of(src, path), unit_of(src, target)
        if a != b:
            graph.setdefault(a, {}).setdefault(b, f'includes "{text}"')

    problems = 0
    for unit, symbol, target in upward:
        print(f"src/{unit} ({unit.split('/')[0]}) uses {readable[symbol]}, defined in src/{target} "
              f"({target.split('/')[0]}, a higher layer)")
        problems += 1
    for component in strongly_connected(graph):
        layers = sorted({unit.split("/")[0] for unit in component}, key=RANK.get)
        if len(layers) < 2:
            continue
        loop = loop_through(graph, component)
        steps = " -> ".join(f"src/{a} ({graph[a][b]})" for a, b in zip(loop, loop[1:]))
        print(f"files of {', '.join(layers)} depend on each other in a loop: {steps} -> src/{loop[-1]}")
        problems += 1
    edges = sum(len(successors) for successors in graph.values())
    print(f"{len(needs)} objects and {edges} dependencies of {len(archives)} layers checked, {problems} against the layers")
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="check", required=True)
    includes = sub.add_parser("includes")
    includes.add_argument("--src", required=True)
    includes.add_argument("--public", required=True)
    links = sub.add_parser("links")
    links.add_argument("--src", required=True)
    links.add_argument("--public", required=True)
    links.add_argument("--nm", required=True)
    links.add_argument("archives", nargs="+", metavar="LAYER=ARCHIVE")
    args = parser.parse_args()
    return check_includes(args) if args.check == "includes" else check_links(args)


if __name__ == "__main__":
    sys.exit(main())
