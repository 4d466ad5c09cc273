#!/usr/bin/env python3
"""Fails on a function body in src/ longer than 80 lines.

A long function is a sign that its steps want names of their own. The parse is heuristic:
braces are matched after strings, characters and comments are blanked out. Outside functions,
a brace that follows a closing parenthesis (and qualifiers) opens a function body; any other
brace (a namespace, a class, an initialiser) is a scope whose inner braces are looked at in
turn. Lambdas and local classes count toward the function that holds them. Usage: function_length_test.py SOURCE_DIR
"""
import os
import re
import sys

MAX_LINES = 80

# Where a long function is allowed: "file" for every function of a file, "file:function" for
# one. A braced initialiser outside a function is no function body and needs no entry.
ALLOWED = {
    # tables: data, not steps
    "src/zebsimulator/equipment/class_table.cpp:class_read_keys",
}

# What stands before a function body's brace: a closing parenthesis, then at most qualifiers
# and a trailing return type ("const", "noexcept", "override", "-> std::vector<int>").
FUNCTION_HEAD = re.compile(r"\)[\w\s:<>,&*\->]*$")
# A namespace, class, struct, union or enum, or an extern "C" block: a scope to look into.
SCOPE_HEAD = re.compile(r"\b(namespace|class|struct|union|enum)\b[^;()]*$|\bextern\s*$")


def blank_literals(text):
    """The text with every comment, string and character literal replaced by spaces (newlines
    kept), so that braces inside them do not count."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif c == 'R' and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
        elif c in "\"'":
            if c == "'" and i and text[i - 1].isalnum():  # a digit separator: 1'000'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j += 1
        else:
            out.append(c)
            i += 1
            continue
        out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
        i = j
    return "".join(out)


def function_name(head):
    """The name a function's head declares: "Reader::parse_document" of
    "Json Reader::parse_document() const"."""
    m = re.search(r"([\w:~]+)\s*\(", head)
    return m.group(1) if m else "?"


def long_functions(text):
    """(first line, name, line count) of every function body over MAX_LINES lines."""
    code = blank_literals(text)
    found = []
    # Each open brace pushes whether it is a scope (look inside it) or a function body.
    stack = []
    body_start = None  # (line, depth) of the function body being read
    line = 1
    statement = ""  # the code since the last ';', '{' or '}' at this level
    for c in code:
        if c == "\n":
            line += 1
        if c == "{":
            head = statement.strip()
            if body_start is None and FUNCTION_HEAD.search(head) and not SCOPE_HEAD.search(head):
                body_start = (line, len(stack), function_name(head))
            stack.append(statement)
            statement = ""
        elif c == "}":
            if stack:
                stack.pop()
            if body_start is not None and len(stack) == body_start[1]:
                length = line - body_start[0] + 1
                if length > MAX_LINES:
                    found.append((body_start[0], body_start[2], length))
                body_start = None
            statement = ""
        elif c == ";":
            statement = ""
        else:
            statement += c
    return found


def main():
    root = sys.argv[1]
    faults = []
    scanned = 0
    for dirpath, _, names in os.walk(os.path.join(root, "src")):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if rel in ALLOWED:
                continue
            scanned += 1
            with open(path, encoding="utf-8") as f:
                for start, name, length in long_functions(f.read()):
                    if f"{rel}:{name}" in ALLOWED:
                        continue
                    faults.append(f"{rel}:{start}: {name} has {length} lines (at most "
                                  f"{MAX_LINES}): give its steps names of their own")
    if scanned == 0:
        print(f"no source files under {root}/src")
        return 1
    for fault in sorted(faults):
        print(fault)
    print(f"{len(faults)} functions over {MAX_LINES} lines" if faults else
          f"no function over {MAX_LINES} lines")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
