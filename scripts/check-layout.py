#!/usr/bin/env python3
"""Checks the folders' dependencies against CONTRIBUTING.md.

CONTRIBUTING.md's layout table ("app -> gui, config, ...") says which folders
under src/ each folder includes from. This compares it with what the code
does: the #include lines between folders, and the target_link_libraries
between the project's own targets (one per folder). Every difference is
named; the exit status is 1 if there is any, 0 if none, 2 if the table
cannot be read.

    python3 scripts/check-layout.py [SOURCE_DIR]
"""

import pathlib
import re
import sys

NAME = r"[a-z]+(?:/[a-z]+)?"


def stop(text):
    """A table or tree it cannot read: status 2, as for a usage error."""
    print("check-layout: " + text, file=sys.stderr)
    sys.exit(2)


def read_table(contributing):
    """The table in the Layout section: {folder: set of folders}."""
    text = contributing.read_text(encoding="utf-8")
    section = text.split("## Layout", 1)[1] if "## Layout" in text else ""
    block = re.search(r"```\n(.*?)```", section, re.S)
    if not block:
        stop("no table of folders under \"## Layout\" in " + str(contributing))
    table = {}
    for line in block.group(1).splitlines():
        if "->" not in line:
            continue
        left, right = line.split("->", 1)
        # "loop (and loop/qt, loop/uv)" names those too; any other note in
        # parentheses ("(only with PUMP_GUI)") names nothing.
        right = re.sub(r"\(and ([^)]*)\)", r", \1", right)
        right = re.sub(r"\([^)]*\)", "", right)
        targets = {n.strip() for n in right.split(",") if n.strip()}
        for folder in (n.strip() for n in left.split(",")):
            table.setdefault(folder, set()).update(targets)
    for folder, targets in table.items():
        for name in targets | {folder}:
            if not re.fullmatch(NAME, name):
                stop("CONTRIBUTING.md's table has \"%s\", which is no folder" % name)
    return table


def unit(src, path):
    """The folder whose row a file's includes and links fall under: the
    folder under src/ that holds it (loop/qt's files are loop's)."""
    return path.relative_to(src).parts[0]


def included(src, name):
    """What `#include "name"` points at, as a row's right side names it:
    loop/qt/X is loop/qt, loop/X is loop."""
    parts = name.split("/")
    if len(parts) > 2 and (src / parts[0] / parts[1]).is_dir():
        return parts[0] + "/" + parts[1]
    return parts[0]


def top(name):
    return name.split("/")[0]


def includes(src):
    """{folder: {folder it includes: first file that does}}, between folders
    only (a folder and its subfolders are one)."""
    found = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
            continue
        source = unit(src, path)
        for match in re.finditer(r'^\s*#\s*include\s+"(%s/[^"]+)"' % NAME, path.read_text(encoding="utf-8"), re.M):
            target = included(src, match.group(1))
            if not (src / top(target)).is_dir() or top(target) == top(source):
                continue
            found.setdefault(source, {}).setdefault(target, path.relative_to(src.parent))
    return found


def links(src):
    """{folder: {folder it links: the CMakeLists.txt that says so}} for the
    libraries that the folders' own CMakeLists.txt define."""
    lists = sorted(src.rglob("CMakeLists.txt"))
    folder_of = {}
    for path in lists:
        text = re.sub(r"#[^\n]*", "", path.read_text(encoding="utf-8"))
        for name in re.findall(r"add_library\(\s*([A-Za-z0-9_.+-]+)", text):
            if path.parent != src:
                folder_of[name] = path.parent.relative_to(src).as_posix()
    found = {}
    for path in lists:
        text = re.sub(r"#[^\n]*", "", path.read_text(encoding="utf-8"))
        for target, args in re.findall(r"target_link_libraries\(\s*([A-Za-z0-9_.+-]+)([^)]*)\)", text):
            if target not in folder_of:
                continue
            source = top(folder_of[target])
            for word in args.split():
                linked = folder_of.get(word)
                if linked is None or top(linked) == top(source):
                    continue
                found.setdefault(source, {}).setdefault(linked, path.relative_to(src.parent))
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    src = root / "src"
    table = read_table(root / "CONTRIBUTING.md")
    differences = []
    for what, actual in (("includes from", includes(src)), ("links", links(src))):
        for folder in sorted(set(table) | set(actual)):
            said = table.get(folder, set())
            done = actual.get(folder, {})
            for target in sorted(set(done) - said):
                differences.append(
                    "%s %s %s (%s), which CONTRIBUTING.md does not list for %s" % (folder, what, target, done[target], folder))
            for target in sorted(said - set(done)):
                differences.append("CONTRIBUTING.md says %s -> %s, but %s %s no %s" %
                                   (folder, target, folder, "includes from" if what == "includes from" else "links", target))
    for line in differences:
        print("check-layout: " + line, file=sys.stderr)
    if differences:
        print("check-layout: %d difference(s) between CONTRIBUTING.md's table and src/" % len(differences), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
