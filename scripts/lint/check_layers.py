#!/usr/bin/env python3
"""Checks that every quoted #include of the C++ sources follows the layering table.

The table is the one in docs/architecture.md under "Which folder may include which": one row per
top-level folder, naming in backticks the folders its sources may include. A product source may
include only what its folder's row names; a test source (NAME_test.cpp, or a test-support header
whose name holds "_test" or "testing") may include any folder of the table, since a test of a
lower layer sometimes drives a higher one to watch the effect. No product source includes a
test-support header. Every include names its folder ("common/log.h", never "log.h").

Usage: check_layers.py [TOP]   (TOP defaults to the repository holding this script)
Exit status 0 when every include is allowed, 1 with one line per wrong include otherwise.
"""
import pathlib
import re
import sys

TABLE_HEADING = "## Which folder may include which"
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
FOLDER_CELL = re.compile(r"`([A-Za-z0-9_.-]+)/`")


def read_table(doc):
    """Maps each folder of the table to the set of folders it may include."""
    if not doc.is_file():
        raise SystemExit(f"{doc}: missing; it holds the layering table")
    lines = doc.read_text(encoding="utf-8").splitlines()
    try:
        start = lines.index(TABLE_HEADING)
    except ValueError:
        raise SystemExit(f"{doc}: no section '{TABLE_HEADING}' with the layering table")
    table = {}
    for line in lines[start + 1:]:
        if line.startswith("## "):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if not line.lstrip().startswith("|") or len(cells) < 2:
            continue
        folders = FOLDER_CELL.findall(cells[0])
        if len(folders) != 1:
            continue  # the header and separator rows
        table[folders[0]] = set(FOLDER_CELL.findall(cells[1])) | {folders[0]}
    if not table:
        raise SystemExit(f"{doc}: the section '{TABLE_HEADING}' holds no table rows")
    return table


def is_test_source(path):
    return "_test" in path.name or "testing" in path.name


def sources(top):
    for path in sorted(top.rglob("*")):
        rel = path.relative_to(top)
        if rel.parts[0].startswith((".", "build")) or not path.is_file():
            continue
        if path.suffix in SOURCE_SUFFIXES and len(rel.parts) > 1:
            yield rel


def check(top):
    table = read_table(top / "docs" / "architecture.md")
    errors = []
    for rel in sources(top):
        folder = rel.parts[0]
        if folder not in table:
            errors.append(f"{rel}: folder {folder}/ has no row in the layering table")
            continue
        test = is_test_source(rel)
        text = (top / rel).read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = pathlib.PurePosixPath(match.group(1))
            where = f"{rel}:{number}"
            if len(target.parts) < 2 or target.parts[0] not in table:
                errors.append(f'{where}: "{target}" does not name a folder of the layering table')
            elif not test and is_test_source(target):
                errors.append(f'{where}: product code includes the test-support header "{target}"')
            elif not test and target.parts[0] not in table[folder]:
                allowed = ", ".join(f"{name}/" for name in sorted(table[folder]))
                errors.append(f'{where}: {folder}/ may not include "{target}" '
                              f"({folder}/ may include {allowed})")
    return errors


def main():
    top = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
    errors = check(top.resolve())
    for error in errors:
        print(error)
    if errors:
        print(f"layering check: {len(errors)} wrong include(s); the table is in docs/architecture.md")
        return 1
    print("layering check: every include follows docs/architecture.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())
