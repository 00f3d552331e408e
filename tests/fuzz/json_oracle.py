#!/usr/bin/env python3
"""Compares the strict JSON reader's verdicts with Python's json on a corpus.

Python decides for documents within RFC 8259: UTF-8 text, without the constants NaN and
Infinity that Python alone accepts. Documents outside what the two readers are meant to agree on
are skipped: duplicate object keys (the strict reader refuses them), escaped lone surrogates
(RFC 8259 leaves their meaning open; the strict reader refuses them), a leading byte-order mark
(RFC 8259 lets a reader ignore it, as the strict reader does; Python refuses it) and numbers
beyond the range of a double (RFC 8259 lets a reader limit the range; the strict reader refuses
them, Python reads them as infinity).

Arrays and objects nested deeper than the strict reader's bound (MAX_DEPTH) are refused by it
whatever Python says.
"""
import math
import json
import os
import re
import subprocess
import sys

LONE_SURROGATE = re.compile(r'\\u[dD][89a-fA-F][0-9a-fA-F]{2}')
MAX_DEPTH = 256  # core::kMaxJsonDepth


def nesting_depth(text):
    """How deep the arrays and objects of a text nest, brackets inside strings not counted."""
    depth = deepest = 0
    in_string = escaped = False
    for c in text:
        if in_string:
            if escaped:
                escaped = False
            elif c == '\\':
                escaped = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in '[{':
            depth += 1
            deepest = max(deepest, depth)
        elif c in ']}':
            depth -= 1
    return deepest


def python_verdict(raw):
    """'accept', 'refuse' or None when the document is out of scope."""
    try:
        text = raw.decode('utf-8', errors='strict')
    except UnicodeDecodeError:
        return 'refuse'
    duplicate = []

    def pairs(items):
        keys = [k for k, _ in items]
        if len(keys) != len(set(keys)):
            duplicate.append(True)
        return dict(items)

    def constant(name):
        raise ValueError('not RFC 8259: ' + name)

    overflow = []

    def floating(literal):
        value = float(literal)
        if math.isinf(value):
            overflow.append(True)
        return value

    if text.startswith('\ufeff'):
        return None
    if nesting_depth(text) > MAX_DEPTH:
        return 'refuse'
    try:
        json.loads(text, object_pairs_hook=pairs, parse_constant=constant, parse_float=floating)
    except RecursionError:
        return None  # nesting deeper than Python reads
    except ValueError:
        return 'refuse'
    if duplicate or overflow:
        return None
    if LONE_SURROGATE.search(text):
        return None  # also catches paired surrogates; they are a small share and may be skipped
    return 'accept'


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    files = [f for f in files if os.path.isfile(f)]
    ours = subprocess.run([tool] + files, check=True, capture_output=True, text=True).stdout.split()
    assert len(ours) == len(files), 'one verdict per file'
    compared = 0
    failures = []
    for path, verdict in zip(files, ours):
        with open(path, 'rb') as f:
            raw = f.read()
        expected = python_verdict(raw)
        if expected is None:
            continue
        compared += 1
        if verdict != expected:
            failures.append('%s: ours %s, Python %s: %r' % (os.path.basename(path), verdict, expected, raw[:200]))
    print('%d of %d documents compared' % (compared, len(files)))
    for line in failures:
        print(line)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
