#!/usr/bin/env python3
"""Checks that the build graph is the architecture.

  check_includes.py <source root> <build>/targets.txt

1. Every quoted include that names a header of the repository (or one generated into a target's
   include directory) is rooted at the repository, and the target that compiles the including
   source is the header's own target or links it directly. A header's includes are checked
   against the header's own target.
2. Links between the components run downward only: cmd -> api/importer/gateway/web ->
   store/changes/sheet/dates -> the base rooms (http, status, files, net, metrics, models, logging,
   text, config, proto), and never sideways between two components of the same layer above the
   bottom one. A component is a folder: the layer of a target is its folder's, with no exception
   per target.

targets.txt is written by cmake/architecture.cmake. Exits 1 and lists every fault it finds.
"""

import os
import re
import sys

# Folder (relative to the source root) -> (component, layer). A folder belongs to the entry of its
# longest listed prefix. Every library under internal/ must fall under an entry.
COMPONENTS = {
    "cmd": ("cmd", 3),
    "internal/api": ("api", 2),
    "internal/importer": ("importer", 2),
    "internal/gateway": ("gateway", 2),
    "internal/web": ("web", 2),
    "internal/store": ("store", 1),
    "internal/sheet": ("sheet", 1),
    "internal/dates": ("dates", 1),
    "internal/changes": ("changes", 1),
    "internal/http": ("http", 0),
    "internal/status": ("status", 0),
    "internal/files": ("files", 0),
    "internal/clock": ("clock", 0),
    "internal/net": ("net", 0),
    "internal/metrics": ("metrics", 0),
    "internal/render_cache": ("render_cache", 0),
    "internal/models": ("models", 0),
    "internal/logging": ("logging", 0),
    "internal/text": ("text", 0),
    "internal/config": ("config", 0),
    "proto": ("proto", 0),
}
LAYER_NAMES = {3: "the command", 2: "the servers and the import", 1: "the store, sheet and dates",
               0: "the base"}

LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "MODULE_LIBRARY",
                 "INTERFACE_LIBRARY"}
INCLUDE_RE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
GENEX_RE = re.compile(r"^\$<(?:BUILD_INTERFACE|LINK_ONLY):(.*)>$")


def read_targets(path):
    targets = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            name, prop, value = line.split("\t", 2)
            items = []
            for item in value.split(";"):
                m = GENEX_RE.match(item)
                items.append(m.group(1) if m else item)
            targets.setdefault(name, {})[prop] = items
    return targets


class Graph:
    def __init__(self, root, build, targets):
        self.root = os.path.realpath(root)
        self.build = os.path.realpath(build)
        self.targets = targets
        self.faults = []
        self.sources = {}  # target -> absolute paths of its sources in the source tree
        self.libraries_in = {}  # folder -> libraries defined there
        self.generated_dirs = {}  # include directory outside the source tree -> its target
        for name, t in targets.items():
            src_dir = os.path.realpath(t["SOURCE_DIR"][0])
            paths = []
            for s in t.get("SOURCES", []):
                p = os.path.realpath(s if os.path.isabs(s) else os.path.join(src_dir, s))
                if self.in_tree(p) and os.path.exists(p):
                    paths.append(p)
            self.sources[name] = paths
            if t["TYPE"][0] in LIBRARY_TYPES:
                self.libraries_in.setdefault(src_dir, []).append(name)
            for d in t.get("INCLUDE_DIRECTORIES", []):
                d = os.path.realpath(d)
                if d != self.root and not self.in_tree(d):
                    self.generated_dirs.setdefault(d, name)

    def in_tree(self, path):
        return path.startswith(self.root + os.sep) and not path.startswith(self.build + os.sep)

    def rel(self, path):
        return os.path.relpath(path, self.root)

    def links(self, target):
        t = self.targets[target]
        return {l for l in t.get("LINK_LIBRARIES", []) + t.get("INTERFACE_LINK_LIBRARIES", [])
                if l in self.targets}

    def owner(self, header):
        """The target a header belongs to, or None for a header beside a program's sources."""
        for d, target in self.generated_dirs.items():
            if header.startswith(d + os.sep):
                return target
        folder = os.path.dirname(header)
        libs = self.libraries_in.get(folder, [])
        if len(libs) > 1:
            stem = os.path.splitext(header)[0]
            libs = [l for l in libs if any(os.path.splitext(s)[0] == stem
                                           for s in self.sources[l])] or libs
        if len(libs) > 1:
            self.faults.append(f"{self.rel(header)}: belongs to no single target of "
                               f"{', '.join(sorted(libs))}")
        return libs[0] if libs else None

    def resolve(self, including, name, context):
        """The header an include names, or None when it is not one of ours."""
        p = os.path.join(self.root, name)
        if os.path.isfile(p):
            return os.path.realpath(p)
        own = [d for d, t in self.generated_dirs.items() if t == context]
        for d in own + list(self.generated_dirs):
            p = os.path.join(d, name)
            if os.path.isfile(p):
                return os.path.realpath(p)
        if os.path.isfile(os.path.join(os.path.dirname(including), name)):
            self.faults.append(f'{self.rel(including)}: #include "{name}" is not rooted at the '
                               "repository")
        return None

    def check_includes(self):
        checked = set()
        for target in sorted(self.targets):
            folders = {os.path.dirname(s) for s in self.sources[target]}
            todo = [(s, target) for s in self.sources[target]]
            while todo:
                path, context = todo.pop()
                if (path, context) in checked:
                    continue
                checked.add((path, context))
                if not self.in_tree(path):
                    continue  # generated: not ours to read
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for name in INCLUDE_RE.findall(text):
                    header = self.resolve(path, name, context)
                    if header is None:
                        continue
                    owner = self.owner(header)
                    if owner is None:
                        if os.path.dirname(header) not in folders:
                            self.faults.append(
                                f'{self.rel(path)} (target {context}): "{name}" belongs to no '
                                "library target")
                        todo.append((header, context))
                        continue
                    if owner != context and owner not in self.links(context):
                        self.faults.append(
                            f'{self.rel(path)} (target {context}): includes "{name}" of target '
                            f"{owner} but does not link it")
                    todo.append((header, owner))

    def component(self, target):
        folder = self.rel(os.path.realpath(self.targets[target]["SOURCE_DIR"][0]))
        best = None
        for prefix in COMPONENTS:
            if folder == prefix or folder.startswith(prefix + "/"):
                if best is None or len(prefix) > len(best):
                    best = prefix
        return (COMPONENTS[best], folder) if best else (None, folder)

    def check_layers(self):
        for target in sorted(self.targets):
            kind = self.targets[target]["TYPE"][0]
            comp, folder = self.component(target)
            if comp is None:
                if kind in LIBRARY_TYPES and folder.startswith("internal/"):
                    self.faults.append(f"{target} ({folder}): no layer: add its folder to "
                                       "COMPONENTS in cmake/check_includes.py")
                continue
            if kind not in LIBRARY_TYPES and comp[0] != "cmd":
                continue  # tests, benchmarks and fuzz targets may link anything
            for dep in sorted(self.links(target)):
                dep_comp, _ = self.component(dep)
                if dep_comp is None:
                    continue
                if dep_comp[1] > comp[1]:
                    self.faults.append(f"{target} ({comp[0]}, {LAYER_NAMES[comp[1]]}) links "
                                       f"{dep} ({dep_comp[0]}, {LAYER_NAMES[dep_comp[1]]}): "
                                       "an arrow upward")
                elif dep_comp[1] == comp[1] and dep_comp[0] != comp[0] and comp[1] > 0:
                    self.faults.append(f"{target} ({comp[0]}) links {dep} ({dep_comp[0]}): "
                                       f"two components of {LAYER_NAMES[comp[1]]}")


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    graph = Graph(argv[1], os.path.dirname(os.path.abspath(argv[2])), read_targets(argv[2]))
    graph.check_includes()
    graph.check_layers()
    for fault in sorted(set(graph.faults)):
        print(fault)
    if graph.faults:
        print(f"check_includes: {len(set(graph.faults))} fault(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
