#!/usr/bin/env python3
# docs/architecture.md stays a map a newcomer reads in one screen and stays
# true: at most SCREEN lines, every folder of src/layers.txt in its table at
# its rank and no folder there that the table of layers lacks, and every
# file it names there.
#   check_map.py SOURCE_DIR
import pathlib
import re
import sys

SCREEN = 70


def table_folders(text):
    """{rank: set of folders} from the rows "| RANK | `a`: what · `b/{c,d}` (+`e`) |":
    in each part between dots, the names before its colon (all of them when
    it has none), a parenthesis's names only after "+"."""
    out = {}
    for line in text.splitlines():
        row = re.match(r"^\|\s*(\d+)\s*\|(.*)\|\s*$", line)
        if not row:
            continue
        folders = out.setdefault(int(row.group(1)), set())
        for part in row.group(2).split(" · "):
            part = re.sub(r"\((?!\+)[^)]*\)", "", part)
            head = re.split(r"`:", part)[0] + "`" if re.search(r"`:", part) else part
            last = None
            for plus, name in re.findall(r"(\(\+)?`([^`]+)`", head):
                braced = re.fullmatch(r"([\w/]+)/\{([\w,]+)\}", name)
                if braced:
                    folders.update(braced.group(1) + "/" + p for p in braced.group(2).split(","))
                elif plus and last:
                    folders.add(last + "/" + name)
                else:
                    folders.add(name)
                    last = name
    return out


def check(root):
    root = pathlib.Path(root)
    text = (root / "docs" / "architecture.md").read_text()
    problems = []
    lines = text.count("\n")
    if lines > SCREEN:
        problems.append("docs/architecture.md has %d lines, more than a screen (%d)" % (lines, SCREEN))
    table = table_folders(text)
    listed = {}
    for line in (root / "src" / "layers.txt").read_text().splitlines():
        words = line.split("#")[0].split()
        if len(words) >= 2:
            listed[words[1]] = int(words[0])
    for folder, rank in listed.items():
        if folder not in table.get(rank, set()):
            problems.append("docs/architecture.md: the table has no `%s` at rank %d" % (folder, rank))
    for rank, folders in table.items():
        for folder in folders - {f for f, r in listed.items() if r == rank}:
            problems.append("docs/architecture.md: `%s` at rank %d is not so in src/layers.txt" % (folder, rank))
    for name in sorted(set(re.findall(r"`([\w.-]+/[\w./-]+\.(?:cpp|h|ts|tsx|txt|py|md))`", text))):
        if not any((base / name).exists() for base in (root, root / "src")):
            problems.append("docs/architecture.md names `%s`, which is not there" % name)
    return problems


def main():
    if len(sys.argv) != 2:
        print("usage: check_map.py SOURCE_DIR", file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
