#!/usr/bin/env python3
"""The native sources keep their floors.

The floors are read from the architecture document's sentence "The folders
stand on floors, from the ground up: `support`; `runtime` and `app_context`;
...": folders joined by "and" share a floor, a ";" starts the next one up.
Every include of ours in a file under src/, `#include "..."` and
`#include <...>` alike, is then held to them:

- an include from one top folder of src/ into another points down: the folder
  it names stands on a lower floor (two folders of one floor include neither
  way);
- every top folder of src/ (and `main.cpp`) stands on a floor;
- no folders, at any depth, include each other, two of them or a ring of
  any length (the rooms of one top folder included: `realtime/listen` and
  `realtime/speak` may not, nor `a` -> `b` -> `c` -> `a`);
- no modules of one folder include each other, two of them or a ring, a
  module being a file pair (`support/files.h` and `support/files.cpp`; a
  private header `name_internal.h` belongs to the module `name` it serves):
  `files` includes `stored_file` or the other way, not both;
- no file includes one of ours twice.

Before the tree is read, a small tree written here with one of each fault
must give exactly those faults, so a check that no longer finds anything
fails too.

    include_floors.py --src SRC --doc DOC
"""
import argparse
import os
import re
import sys
import tempfile

MARKER = "The folders stand on floors, from the ground up:"
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".c", ".in")
# Both forms: an include of ours written with angle brackets names the same
# file and is held to the same floors.
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def floors_of(doc_text):
    """The floors, lowest first, each a set of names, from the document's sentence."""
    at = doc_text.find(MARKER)
    if at < 0:
        raise SystemExit(f"include floors: the architecture document has no sentence starting {MARKER!r}")
    rest = doc_text[at + len(MARKER):]
    # The sentence ends at the first full stop outside backticks.
    quoted = False
    end = None
    for i, c in enumerate(rest):
        if c == "`":
            quoted = not quoted
        elif c == "." and not quoted:
            end = i
            break
    if end is None:
        raise SystemExit("include floors: the floors sentence has no end")
    floors = []
    for part in rest[:end].split(";"):
        names = re.findall(r"`([^`]+)`", part)
        if not names:
            raise SystemExit(f"include floors: a floor without a folder name: {part.strip()!r}")
        floors.append(set(names))
    return floors


def source_files(src):
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def includes_of(src):
    """(including file, its folder, included path's folder, line number, text), relative to src."""
    tops = {e for e in os.listdir(src) if os.path.isdir(os.path.join(src, e))}
    for path in source_files(src):
        rel = os.path.relpath(path, src).replace(os.sep, "/")
        folder = os.path.dirname(rel)
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1) or m.group(2)
                # Named from src/ (as every module does), or beside the file;
                # a generated header names its folder too. Anything else is
                # not ours.
                if os.path.exists(os.path.join(src, name)) or name.split("/")[0] in tops and "/" in name:
                    target = os.path.normpath(name).replace(os.sep, "/")
                elif os.path.exists(os.path.join(src, folder, name)):
                    target = os.path.normpath(os.path.join(folder, name)).replace(os.sep, "/")
                else:
                    continue
                yield rel, folder, target, number, line.strip()


def module_of(rel_file):
    """A module is a file pair: "support/files" for support/files.h and .cpp."""
    stem = os.path.splitext(rel_file)[0]
    return stem[: -len("_internal")] if stem.endswith("_internal") else stem


def top_of(rel_folder, rel_file):
    # A file directly in src/ (main.cpp) is its own unit.
    return rel_folder.split("/")[0] if rel_folder else os.path.basename(rel_file)


def rings(edges):
    """One ring of includes for each group of nodes that reach each other.

    `edges` maps (from, to) to where the include is written. Each ring is a
    list of (from, to) edges, starting at the group's smallest node and
    taking the shortest way back to it.
    """
    after = {}
    for a, b in edges:
        after.setdefault(a, set()).add(b)
        after.setdefault(b, set())
    # Tarjan's strongly connected components, without recursion.
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    for root in sorted(after):
        if root in index:
            continue
        work = [(root, iter(sorted(after[root])))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, rest = work[-1]
            step = next(rest, None)
            if step is not None:
                if step not in index:
                    index[step] = low[step] = len(index)
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(sorted(after[step]))))
                elif step in on_stack:
                    low[node] = min(low[node], index[step])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.add(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(group)
    found = []
    for group in sorted(groups, key=min):
        start = min(group)
        # Breadth first inside the group, back to the start.
        came = {start: None}
        queue = [start]
        end = None
        while queue and end is None:
            nxt = []
            for node in queue:
                for step in sorted(after[node] & group):
                    if step == start:
                        end = node
                        break
                    if step not in came:
                        came[step] = node
                        nxt.append(step)
                if end is not None:
                    break
            queue = nxt
        path = [end]
        while came[path[-1]] is not None:
            path.append(came[path[-1]])
        path.reverse()
        found.append(list(zip(path, path[1:] + [start])))
    return found


def ring_fault(ring, edges):
    names = [f"src/{a}" for a, _ in ring]
    who = " and ".join(names) if len(names) == 2 else ", ".join(names[:-1]) + " and " + names[-1]
    how = "include each other" if len(names) == 2 else "include each other in a ring"
    return f"{who} {how}: " + "; ".join(edges[e] for e in ring)


def faults(src, floors):
    floor_of = {name: i for i, names in enumerate(floors) for name in names}
    found = []
    tops = sorted(e for e in os.listdir(src) if os.path.isdir(os.path.join(src, e)))
    tops += sorted(e for e in os.listdir(src) if e.endswith(".cpp"))
    for top in tops:
        if top not in floor_of:
            found.append(f"src/{top} stands on no floor of the architecture document")
    folder_edges = {}
    module_edges = {}
    first_at = {}
    for rel, folder, target, number, text in includes_of(src):
        target_folder = os.path.dirname(target)
        where = f"src/{rel}:{number}: {text}"
        if (rel, target) in first_at:
            found.append(f"{where}: included twice (first at line {first_at[(rel, target)]})")
        first_at.setdefault((rel, target), number)
        if target_folder != folder:
            folder_edges.setdefault((folder, target_folder), where)
        elif module_of(rel) != module_of(target):
            module_edges.setdefault((module_of(rel), module_of(target)), where)
        a = top_of(folder, rel)
        b = top_of(target_folder, rel)
        if a == b or a not in floor_of or b not in floor_of:
            continue
        if floor_of[b] == floor_of[a]:
            found.append(f"src/{rel}:{number}: {text}: {a} and {b} stand on one floor and include neither way")
        elif floor_of[b] > floor_of[a]:
            found.append(f"src/{rel}:{number}: {text}: {a} includes {b}, a higher floor")
    for edges in (folder_edges, module_edges):
        found += [ring_fault(ring, edges) for ring in rings(edges)]
    return found


def check_the_check():
    """A tree with one fault of each kind gives exactly those."""
    doc = "The folders stand on floors, from the ground up: `low`; `mid` and `side`; `top`; `main.cpp`. More."
    files = {
        "low/a.h": '#include "top/t.h"\n#include "b.h"\n',  # up, and a local include
        "low/b.h": "",
        "mid/m.h": '#include "side/s.h"\n#include "low/a.h"\n',  # one floor; down
        "side/s.h": "",
        "top/t.h": '#include "side/s.h"\n#include "vendor/x.h"\n',  # down; not ours
        "top/one/x.h": '#include "top/two/y.h"\n',
        "top/two/y.h": '#include "top/one/x.h"\n',  # rooms that include each other
        "stray/z.h": "",  # on no floor
        "main.cpp": '#include "top/t.h"\n',
        "low/c.h": "#include <top/t.h>\n#include <vector>\n#include <vendor/y.h>\n",  # up, with angle brackets
        "side/p.h": '#include "side/q.h"\n',
        "side/q.cpp": '#include "side/p.h"\n#include "side/q.h"\n',  # two modules that include each other
        "side/r.cpp": '#include "side/r_internal.h"\n#include "side/s.h"\n',
        "side/r_internal.h": '#include "side/r.h"\n',  # a module's private header is the module
        "side/r.h": '#include "side/s.h"\n#include <vector>\n#include <side/s.h>\n',  # one header twice
        "side/u.h": '#include "side/v.h"\n',
        "side/v.cpp": '#include "side/w.h"\n',
        "side/w.h": '#include "side/u.h"\n',  # a ring of three modules
        "top/ring/a/x.h": '#include "top/ring/b/x.h"\n',
        "top/ring/b/x.h": '#include "top/ring/c/x.h"\n',
        "top/ring/c/x.h": '#include "top/ring/a/x.h"\n',  # a ring of three rooms
    }
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        got = faults(root, floors_of(doc))
    want = [
        "src/stray stands on no floor of the architecture document",
        'src/low/a.h:1: #include "top/t.h": low includes top, a higher floor',
        "src/low/c.h:1: #include <top/t.h>: low includes top, a higher floor",
        'src/mid/m.h:1: #include "side/s.h": mid and side stand on one floor and include neither way',
        "src/side/r.h:3: #include <side/s.h>: included twice (first at line 1)",
        'src/top/one and src/top/two include each other: src/top/one/x.h:1: #include "top/two/y.h"; '
        'src/top/two/y.h:1: #include "top/one/x.h"',
        'src/top/ring/a, src/top/ring/b and src/top/ring/c include each other in a ring: '
        'src/top/ring/a/x.h:1: #include "top/ring/b/x.h"; src/top/ring/b/x.h:1: #include "top/ring/c/x.h"; '
        'src/top/ring/c/x.h:1: #include "top/ring/a/x.h"',
        'src/side/p and src/side/q include each other: src/side/p.h:1: #include "side/q.h"; '
        'src/side/q.cpp:1: #include "side/p.h"',
        'src/side/u, src/side/v and src/side/w include each other in a ring: '
        'src/side/u.h:1: #include "side/v.h"; src/side/v.cpp:1: #include "side/w.h"; '
        'src/side/w.h:1: #include "side/u.h"',
    ]
    if floors_of(doc) != [{"low"}, {"mid", "side"}, {"top"}, {"main.cpp"}] or got != want:
        print("include floors: the check itself is broken; on its own small tree it found:", file=sys.stderr)
        for line in got:
            print("  " + line, file=sys.stderr)
        return False
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", required=True)
    parser.add_argument("--doc", required=True)
    args = parser.parse_args()
    if not check_the_check():
        return 1
    with open(args.doc, encoding="utf-8") as f:
        floors = floors_of(f.read())
    found = faults(args.src, floors)
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print(f"include floors: {len(found)} include(s) against the floors of {args.doc}", file=sys.stderr)
        return 1
    print("include floors: " + "; ".join(" and ".join(sorted(names)) for names in floors))
    return 0


if __name__ == "__main__":
    sys.exit(main())
