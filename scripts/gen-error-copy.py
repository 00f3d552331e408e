#!/usr/bin/env python3
"""Generates the error copy table from a Markdown table.

Usage: gen-error-copy.py <markdown-file> [<additions.md>] <out.tsv> <out.inc>
  scripts/gen-error-copy.py scripts/error-copy-table.md scripts/error-copy-additions.md \
      tests/core/data/error_copy.tsv src/core/error_copy_table.inc
(the test command reruns it so and compares, scripts/check-error-copy.sh)

The optional second file (scripts/error-copy-additions.md) holds one or two tables of the same shape:
the program's own codes, whose rows are merged into the first table's, in code order, before the
default row; then rows that replace the copy of codes the first table has (texts that would not be
true on this platform), each in the place of the row it replaces. It may also hold one table with the
header "| Code | Operation | Message |": the message a code shows under one operation in place of
its own (title, recoverable and action stay the code's), written after the default row.

The source table has the header "| Code | Title | Message | Recoverable | Suggested action |".
Each text cell is one or more double-quoted strings; a message may name the platform key
prefix between two strings (", then the platform's key prefix, then "), which becomes the
placeholder {key_prefix} in the TSV and a split message in the C++ table. The last row,
"any other code (default row)", is written with the code "*".
"""
import re
import sys

HEADER = "| Code | Title | Message | Recoverable | Suggested action |"
OPERATION_HEADER = "| Code | Operation | Message |"
PREFIX_JOIN = re.compile(r'^"([^"]*)", then the platform\'s key prefix, then "([^"]*)"$')
QUOTED = re.compile(r'^"([^"]*)"$')
PLACEHOLDER = "{key_prefix}"


def fail(text):
    sys.exit("gen-error-copy: " + text)


def cells(line):
    parts = [p.strip() for p in line.strip().split("|")]
    if len(parts) < 3 or parts[0] != "" or parts[-1] != "":
        fail("not a table row: " + line)
    return parts[1:-1]


def text_cell(cell, allow_prefix):
    m = QUOTED.match(cell)
    if m:
        return m.group(1)
    m = PREFIX_JOIN.match(cell)
    if m and allow_prefix:
        return m.group(1) + PLACEHOLDER + m.group(2)
    fail("unexpected text cell: " + cell)


def read_tables(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    starts = [i for i, line in enumerate(lines) if line == HEADER]
    if not starts:
        fail("copy table header not found")
    return [table_rows(lines, start) for start in starts]


def read_operation_rows(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    starts = [i for i, line in enumerate(lines) if line == OPERATION_HEADER]
    if len(starts) > 1:
        fail("the additions hold at most one table of operation messages")
    rows = []
    for start in starts:
        for line in lines[start + 2:]:
            if not line.startswith("|"):
                break
            code_cell, operation_cell, message = cells(line)
            code = re.fullmatch(r"`([A-Z0-9_]+)`", code_cell)
            operation = re.fullmatch(r"`([a-z0-9_]+)`", operation_cell)
            if not code or not operation:
                fail("unexpected operation row: " + line)
            rows.append((code.group(1), operation.group(1), text_cell(message, False)))
    if len({r[:2] for r in rows}) != len(rows):
        fail("an operation message is given twice")
    return rows


def read_rows(path, with_default=True):
    rows = read_tables(path)[0]
    check_rows(rows, with_default)
    return rows


def table_rows(lines, start):
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        code_cell, title, message, recoverable, action = cells(line)
        if code_cell == "any other code (default row)":
            code = "*"
        else:
            m = re.fullmatch(r"`([A-Z0-9_]+)`", code_cell)
            if not m:
                fail("unexpected code cell: " + code_cell)
            code = m.group(1)
        if recoverable not in ("yes", "no"):
            fail("unexpected recoverable cell: " + recoverable)
        rows.append((code, text_cell(title, False), text_cell(message, True), recoverable,
                     text_cell(action, False)))
    return rows


def check_rows(rows, with_default):
    if with_default and (not rows or rows[-1][0] != "*"):
        fail("the table must end with the default row")
    if not with_default and any(r[0] == "*" for r in rows):
        fail("the additions hold no default row")
    codes = [r[0] for r in rows]
    if len(set(codes)) != len(codes):
        fail("duplicate code")
    for r in rows:
        if any(c in field for field in r for c in "\t\n"):
            fail("tab or newline in a cell of " + r[0])


def c_string(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    source, tsv_path, inc_path = sys.argv[1], sys.argv[-2], sys.argv[-1]
    rows = read_rows(source)
    operation_rows = []
    if len(sys.argv) == 5:
        operation_rows = read_operation_rows(sys.argv[2])
        tables = read_tables(sys.argv[2])
        if len(tables) > 2:
            fail("the additions hold at most two tables")
        for table in tables:
            check_rows(table, with_default=False)
        rows = sorted(rows[:-1] + tables[0]) + rows[-1:]
        if len({r[0] for r in rows}) != len(rows):
            fail("an addition repeats a code of the table")
        if len(tables) == 2:
            places = {r[0]: i for i, r in enumerate(rows)}
            for replacement in tables[1]:
                if replacement[0] not in places:
                    fail("a replacement names a code the table does not have: " + replacement[0])
                rows[places[replacement[0]]] = replacement
    by_code = {r[0]: r for r in rows}
    variants = []
    for code, operation, message in operation_rows:
        if code not in by_code:
            fail("an operation message names a code the table does not have: " + code)
        _, title, _, recoverable, action = by_code[code]
        variants.append(((code, title, message, recoverable, action), operation))
    rows = [(r, "") for r in rows] + variants
    with open(tsv_path, "w", encoding="utf-8", newline="\n") as f:
        f.write("code\toperation\ttitle\tmessage\trecoverable\tsuggested_action\n")
        for r, operation in rows:
            f.write("\t".join((r[0], operation) + r[1:]) + "\n")
    with open(inc_path, "w", encoding="utf-8", newline="\n") as f:
        f.write("// Generated by scripts/gen-error-copy.py; do not edit.\n")
        f.write("// code, operation (nullptr: every other), title, message before the key prefix, message\n")
        f.write("// after it (nullptr: no prefix), recoverable, suggested action. The code \"*\" is the default\n")
        f.write("// copy; the rows after it are messages of a code under one operation.\n")
        for (code, title, message, recoverable, action), operation in rows:
            if PLACEHOLDER in message:
                head, tail = message.split(PLACEHOLDER, 1)
                after = c_string(tail)
            else:
                head, after = message, "nullptr"
            f.write("{%s, %s, %s, %s, %s, %s, %s},\n" % (
                c_string(code), c_string(operation) if operation else "nullptr", c_string(title),
                c_string(head), after,
                "true" if recoverable == "yes" else "false", c_string(action)))


if __name__ == "__main__":
    main()
