#!/usr/bin/env python3
# Fails when a file under src/ includes a header from a layer above its own,
# from a sibling of the same rank, or from a folder src/layers.txt does not
# rank. Every offending include is printed as
#   src/store/index.cpp:7: #include "session/session.h": store (5) may not include session (7)
#
#   tests/check_layers.py SOURCE_DIR
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}
# The trees scanned below SOURCE_DIR and how their folders are named in the
# table: src/store is "store", cli/ (when it exists) is "cli".
SCANNED = (("src", ""), ("cli", "cli"))


def read_table(path):
    ranks = {}
    problems = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if len(words) != 2 or not words[0].isdigit():
            problems.append(f"{path.name}:{number}: expected RANK FOLDER, found {line.strip()!r}")
        elif words[1] in ranks:
            problems.append(f"{path.name}:{number}: {words[1]} is ranked twice")
        else:
            ranks[words[1]] = int(words[0])
    return ranks, problems


def check(root):
    table = root / "src" / "layers.txt"
    ranks, problems = read_table(table)
    for top, prefix in SCANNED:
        base = root / top
        if not base.is_dir():
            continue
        for file in sorted(base.rglob("*")):
            if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
                continue
            name = file.relative_to(root).as_posix()
            folder = "/".join(part for part in (prefix, file.parent.relative_to(base).as_posix()) if part not in ("", "."))
            if folder not in ranks:
                problems.append(f"{name}: its folder {folder} is not in src/layers.txt")
                continue
            for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = match.group(1)
                # A bare name is found beside the including file first.
                target = header.rsplit("/", 1)[0] if "/" in header else folder
                where = f"{name}:{number}: #include \"{header}\""
                if target == folder:
                    continue
                if target not in ranks:
                    problems.append(f"{where}: {target} is not in src/layers.txt")
                elif ranks[target] >= ranks[folder]:
                    problems.append(
                        f"{where}: {folder} ({ranks[folder]}) may not include {target} ({ranks[target]})")
    return problems


def main():
    if len(sys.argv) != 2:
        print("usage: check_layers.py SOURCE_DIR", file=sys.stderr)
        return 2
    problems = check(pathlib.Path(sys.argv[1]))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
