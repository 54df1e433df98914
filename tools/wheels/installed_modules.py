"""The extension modules a CMake build installs, and where in the package each goes.

    installed_modules.py BUILD_DIR PREFIX

PREFIX holds what `cmake --install BUILD_DIR --prefix PREFIX` put there. Prints
one line per installed file, tab-separated: the module's name (what its
PyInit_ function is named after), its path inside the wheel, and the file.

Fails when the build made a module that was not installed (the wheel would
lack it without a word), or when something was installed that is not a module
the build made. What the build made is read from the reply to a CMake file
API query for the code model, which must be in place under BUILD_DIR before
CMake configures it (.cmake/api/v1/query/codemodel-v2).
"""

from __future__ import annotations

import json
import sys
from pathlib import Path


def built_modules(build_dir: Path) -> set[str]:
    """The file names of the module libraries (CMake MODULE targets) the build makes."""
    reply = build_dir / ".cmake" / "api" / "v1" / "reply"
    indexes = sorted(reply.glob("index-*.json"))
    if not indexes:
        raise SystemExit(f"{build_dir}: no CMake file API reply (was the codemodel-v2 query in place?)")
    index = json.loads(indexes[-1].read_text())
    codemodel = next((entry for entry in index["objects"] if entry["kind"] == "codemodel"), None)
    if codemodel is None:
        raise SystemExit(f"{indexes[-1]}: no code model in the reply")
    model = json.loads((reply / codemodel["jsonFile"]).read_text())
    names = set()
    for configuration in model["configurations"]:
        for target in configuration["targets"]:
            detail = json.loads((reply / target["jsonFile"]).read_text())
            if detail["type"] == "MODULE_LIBRARY":
                names.add(detail["nameOnDisk"])
    return names


def installed_files(prefix: Path) -> dict[str, Path]:
    """Every file under the install prefix, by its path below it."""
    return {path.relative_to(prefix).as_posix(): path for path in sorted(prefix.rglob("*")) if path.is_file()}


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build_dir, prefix = Path(argv[0]), Path(argv[1])
    built = built_modules(build_dir)
    installed = installed_files(prefix)
    if not built:
        raise SystemExit(f"{build_dir}: the build makes no extension module")
    by_name = {Path(inside).name: inside for inside in installed}
    not_installed = sorted(built - set(by_name))
    if not_installed:
        raise SystemExit(f"{build_dir}: built but not installed, so it would be missing from the wheel: "
                         f"{', '.join(not_installed)}")
    strays = sorted(inside for inside in installed if Path(inside).name not in built)
    if strays:
        raise SystemExit(f"{prefix}: installed, but not a module of the build: {', '.join(strays)}")
    for inside, path in installed.items():
        print(f"{Path(inside).name.split('.')[0]}\t{inside}\t{path.resolve()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
