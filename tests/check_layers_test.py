#!/usr/bin/env python3
# check_layers.py on small trees: what it must refuse, in its exact words,
# and what it must let through.
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402
import check_map  # noqa: E402

TABLE = """\
# rank folder
0 base
1 store   # a comment
1 git
2 session
2 harness/fx
"""


def problems(files, table=TABLE):
    with tempfile.TemporaryDirectory() as root:
        root = pathlib.Path(root)
        (root / "src").mkdir()
        (root / "src" / "layers.txt").write_text(table)
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return check_layers.check(root)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("own folder, lower ranks and system headers", {
                "src/session/a.cpp": '#include "session/a.h"\n#include "store/index.h"\n#include "base/fail.h"\n#include <vector>\n',
                "src/harness/fx/b.cpp": '#include "b.h"\n#include "harness/fx/b.h"\n',
            }, []),
            ("a layer above", {"src/store/index.cpp": 'x\n  #  include "session/session.h"\n'},
             ['src/store/index.cpp:2: #include "session/session.h": store (1) may not include session (2)']),
            ("a sibling of the same rank", {"src/git/g.cpp": '#include "store/home.h"\n'},
             ['src/git/g.cpp:1: #include "store/home.h": git (1) may not include store (1)']),
            ("a sub-folder is its own layer", {"src/session/s.h": '#include "harness/fx/session.h"\n'},
             ['src/session/s.h:1: #include "harness/fx/session.h": session (2) may not include harness/fx (2)']),
            ("an include from a folder not in the table", {"src/store/a.cpp": '#include "shell/shell.h"\n'},
             ['src/store/a.cpp:1: #include "shell/shell.h": shell is not in src/layers.txt']),
            ("a file in a folder not in the table", {"src/shell/w.cpp": '#include "base/fail.h"\n'},
             ["src/shell/w.cpp: its folder shell is not in src/layers.txt"]),
            ("cli/ is checked too", {"cli/main.cpp": '#include "base/fail.h"\n'},
             ["cli/main.cpp: its folder cli is not in src/layers.txt"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(problems(files), expected)

    def test_table_mistakes(self):
        self.assertEqual(problems({}, "0 base\nbase 1\n1 base\n"),
                         ["layers.txt:2: expected RANK FOLDER, found 'base 1'", "layers.txt:3: base is ranked twice"])


MAP = """\
| rank | folder: what lives there |
|---|---|
| 0 | `base`: `Result`/`Fail`, ids |
| 1 | `store`: `~/.tolk` · `git`: queries (through `gh`) |
| 2 | `session`, `session/{a,b}`, `harness/fx` (+`x`) |
See `src/layers.txt` and `src/session/README.md`.
"""
MAP_TABLE = TABLE + "2 session/a\n2 session/b\n2 harness/fx/x\n"


class CheckMap(unittest.TestCase):
    def map_problems(self, doc, files):
        with tempfile.TemporaryDirectory() as root:
            root = pathlib.Path(root)
            (root / "docs").mkdir()
            (root / "docs" / "architecture.md").write_text(doc)
            for name in files:
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text("")
            (root / "src" / "layers.txt").write_text(MAP_TABLE)
            return check_map.check(root)

    def test_cases(self):
        both = ("src/layers.txt", "src/session/README.md")
        cases = [
            ("a map true to the table", MAP, both, []),
            ("a folder at the wrong rank, a file gone",
             MAP.replace(" · `git`: queries (through `gh`)", "").replace("ids |", "ids · `git`: queries |"), both[:1],
             ["docs/architecture.md: the table has no `git` at rank 1",
              "docs/architecture.md: `git` at rank 0 is not so in src/layers.txt",
              "docs/architecture.md names `src/session/README.md`, which is not there"]),
            ("more than a screen", MAP + "\n" * 65, both, ["docs/architecture.md has 71 lines, more than a screen (70)"]),
        ]
        for name, doc, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(sorted(self.map_problems(doc, files)), sorted(expected))


if __name__ == "__main__":
    unittest.main()
