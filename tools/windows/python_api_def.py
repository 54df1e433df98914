"""Writes the module-definition (.def) file of python3XY.dll for an import library.

The exports are what the public headers declare for Windows: the interpreter
builds its DLL with every PyAPI_FUNC and PyAPI_DATA name exported, and an
extension sees the same declarations as imports. So the headers, preprocessed
with the Windows configuration, are run through the cross compiler's
preprocessor, and every declaration they make with __declspec(dllimport) is
listed: functions plainly, data (PyAPI_DATA: variables, such as type
objects, exception classes and the None/True/False singletons) with DATA, so
that they are reachable only through their __imp_ pointer, as dllimport
reaches them.

    python_api_def.py COMPILER INCLUDE_DIR DLL_NAME OUTPUT
"""

from __future__ import annotations

import os
import re
import subprocess
import sys

# The headers an extension may include: Python.h and the public ones it leaves out.
HEADERS = ("Python.h", "frameobject.h", "structmember.h", "marshal.h")

LINE_MARKER = re.compile(r'^# \d+ "(.*)"')
ATTRIBUTE = re.compile(r"__attribute__\s*\(\(")
IDENTIFIER = re.compile(r"[A-Za-z_]\w*")


def preprocess(compiler: str, include_dir: str) -> str:
    source = "".join(f"#include <{header}>\n" for header in HEADERS)
    return subprocess.run(
        [compiler, "-E", "-x", "c", "-I", include_dir, "-"],
        input=source, capture_output=True, text=True, check=True,
    ).stdout


def top_level_statements(text: str, include_dir: str):
    """Yields the declarations at file scope that the headers under include_dir make."""
    include_dir = os.path.realpath(include_dir)
    current_file = ""
    statement: list[str] = []
    depth = 0
    for line in text.splitlines():
        marker = LINE_MARKER.match(line)
        if marker:
            current_file = marker.group(1)
            continue
        ours = os.path.realpath(current_file).startswith(include_dir + os.sep)
        for char in line + "\n":
            if char == "{":
                depth += 1
            elif char == "}":
                depth -= 1
                if depth == 0:  # the end of a definition: no declaration to keep
                    statement = []
                continue
            if depth > 0:
                continue
            if char == ";":
                if ours:
                    yield "".join(statement).strip()
                statement = []
            else:
                statement.append(char)


def strip_attributes(declaration: str) -> str:
    while match := ATTRIBUTE.search(declaration):
        depth, end = 0, match.start()
        for end in range(match.start(), len(declaration)):
            if declaration[end] == "(":
                depth += 1
            elif declaration[end] == ")":
                depth -= 1
                if depth == 0:
                    break
        declaration = declaration[: match.start()] + " " + declaration[end + 1 :]
    return " ".join(declaration.split())


def declared(declaration: str) -> tuple[str, bool]:
    """The name a declaration declares, and whether it is data."""
    if "(" not in declaration:  # a variable: [extern] type name [size]
        if "," in declaration:
            raise ValueError(f"more than one name declared: {declaration}")
        return IDENTIFIER.findall(re.sub(r"\[[^\]]*\]\s*$", "", declaration))[-1], True
    first = declaration.index("(")
    grouped = re.match(r"\s*\*\s*(" + IDENTIFIER.pattern + r")\s*([()])", declaration[first + 1 :])
    if grouped:
        # (*name)(...) is a pointer to a function, a variable;
        # (*name(...))(...) a function that returns one.
        return grouped.group(1), grouped.group(2) == ")"
    return IDENTIFIER.findall(declaration[:first])[-1], False


def api_names(text: str, include_dir: str) -> dict[str, bool]:
    """Maps each imported name to whether it is data."""
    names: dict[str, bool] = {}
    for statement in top_level_statements(text, include_dir):
        if "dllimport" not in statement:
            continue
        declaration = strip_attributes(statement)
        name, is_data = declared(declaration)
        # PyAPI_DATA declares with extern (functions may or may not say it).
        if is_data and not declaration.startswith("extern "):
            raise ValueError(f"data declared without extern: {declaration}")
        if names.setdefault(name, is_data) != is_data:
            raise ValueError(f"{name} is declared both as a function and as data")
    return names


def main() -> int:
    compiler, include_dir, dll_name, output = sys.argv[1:]
    names = api_names(preprocess(compiler, include_dir), include_dir)
    if not any(names.values()) or all(names.values()):
        print(f"no functions or no data found in the headers under {include_dir}", file=sys.stderr)
        return 1
    with open(output, "w", encoding="ascii") as out:
        out.write(f"LIBRARY {dll_name}\nEXPORTS\n")
        for name in sorted(names):
            out.write(f"    {name}{' DATA' if names[name] else ''}\n")
    data = sum(names.values())
    print(f"{dll_name}: {len(names) - data} functions, {data} data")
    return 0


if __name__ == "__main__":
    sys.exit(main())
