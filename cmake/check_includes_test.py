#!/usr/bin/env python3
"""Cases of cmake/check_includes.py over small made-up trees: each fault it must find, and a tree
that it must pass."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

MODELS = "internal/models"
STORE = "internal/store"
API = "internal/api"
IMPORT = "internal/importer"

# A tree every case starts from: models, the store on models, a generated header of proto.
BASE_FILES = {
    f"{MODELS}/day.h": "#pragma once\n",
    f"{MODELS}/day.cc": '#include "internal/models/day.h"\n',
    f"{STORE}/service.h": '#include "internal/models/day.h"\n',
    f"{STORE}/service.cc": '#include "internal/store/service.h"\n',
    "build/gen/proto/main.pb.h": "",
}
BASE_TARGETS = [
    ("lib_models", "STATIC_LIBRARY", MODELS, ["day.cc"], [], []),
    ("lib_store", "STATIC_LIBRARY", STORE, ["service.cc"], ["lib_models"], []),
    ("lib_proto", "STATIC_LIBRARY", "proto", [], [], ["build/gen"]),
]

CASES = [
    # (name, extra files, extra targets, expected fault substring or None)
    ("a source including what its target links passes",
     {f"{API}/services.cc": '#include "internal/store/service.h"\n'
                            '#include "proto/main.pb.h"\n#include "absl/status/status.h"\n'},
     [("lib_api", "STATIC_LIBRARY", API, ["services.cc"], ["lib_store", "lib_proto"], [])],
     None),
    ("a header of a target that is not linked",
     {f"{API}/services.cc": '#include "internal/models/day.h"\n'},
     [("lib_api", "STATIC_LIBRARY", API, ["services.cc"], ["lib_store"], [])],
     'internal/api/services.cc (target lib_api): includes "internal/models/day.h" of '
     "target lib_models but does not link it"),
    ("a generated header of a target that is not linked",
     {f"{API}/services.cc": '#include "proto/main.pb.h"\n'},
     [("lib_api", "STATIC_LIBRARY", API, ["services.cc"], ["lib_store"], [])],
     '"proto/main.pb.h" of target lib_proto but does not link it'),
    ("a header is checked against its own target, not the includer's",
     {f"{API}/services.h": '#include "proto/main.pb.h"\n',
      "tests/t.cc": '#include "internal/api/services.h"\n#include "proto/main.pb.h"\n'},
     [("lib_api", "INTERFACE_LIBRARY", API, [], ["lib_store"], []),
      ("t", "EXECUTABLE", "tests", ["t.cc"], ["lib_api", "lib_proto"], [])],
     'internal/api/services.h (target lib_api): includes "proto/main.pb.h"'),
    ("an include not rooted at the repository",
     {f"{STORE}/extra.cc": '#include "service.h"\n'},
     [("lib_extra", "STATIC_LIBRARY", STORE, ["extra.cc"], ["lib_models"], [])],
     'internal/store/extra.cc: #include "service.h" is not rooted'),
    ("a header beside no library, from another folder",
     {"bench/fixture.h": "", "tests/t.cc": '#include "bench/fixture.h"\n'},
     [("t", "EXECUTABLE", "tests", ["t.cc"], [], [])],
     '"bench/fixture.h" belongs to no library target'),
    ("a link upward",
     {}, [("lib_models2", "STATIC_LIBRARY", f"{MODELS}/more", [], ["lib_store"], [])],
     "lib_models2 (models, the base) links lib_store (store, the store, sheet and dates): an arrow "
     "upward"),
    ("a link between the import and the API",
     {}, [("lib_api", "STATIC_LIBRARY", API, [], [], []),
          ("lib_import", "STATIC_LIBRARY", IMPORT, [], ["lib_api"], [])],
     "lib_import (importer) links lib_api (api): two components of the servers and the import"),
    ("a library in a folder of no layer",
     {}, [("lib_new", "STATIC_LIBRARY", "internal/newthing", [], [], [])],
     "lib_new (internal/newthing): no layer"),
]


class CheckIncludesTest(unittest.TestCase):
    def test_cases(self):
        for name, files, targets, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                root = os.path.realpath(root)
                for path, text in {**BASE_FILES, **files}.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w") as f:
                        f.write(text)
                lines = []
                for t, kind, folder, sources, links, includes in BASE_TARGETS + targets:
                    lines.append(f"{t}\tTYPE\t{kind}")
                    lines.append(f"{t}\tSOURCE_DIR\t{root}/{folder}")
                    if sources:
                        lines.append(f"{t}\tSOURCES\t{';'.join(sources)}")
                    if links:
                        lines.append(f"{t}\tLINK_LIBRARIES\t{';'.join(links)}")
                    dirs = [f"$<BUILD_INTERFACE:{root}>"] + [f"{root}/{d}" for d in includes]
                    lines.append(f"{t}\tINCLUDE_DIRECTORIES\t{';'.join(dirs)}")
                with open(os.path.join(root, "build", "targets.txt"), "w") as f:
                    f.write("\n".join(lines) + "\n")
                graph = check_includes.Graph(root, os.path.join(root, "build"),
                                             check_includes.read_targets(
                                                 os.path.join(root, "build", "targets.txt")))
                graph.check_includes()
                graph.check_layers()
                if expected is None:
                    self.assertEqual(graph.faults, [])
                else:
                    self.assertTrue(any(expected in f for f in graph.faults),
                                    f"{expected!r} not among {graph.faults}")


if __name__ == "__main__":
    unittest.main()
