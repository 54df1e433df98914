"""On Linux each module exports its PyInit_ function and nothing else: no symbol
of the C++ runtime linked into it, no GNU unique symbol (which the loader keeps
global whatever the module's visibility, so that two modules would share it)."""

from __future__ import annotations

import importlib
import importlib.util
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
_TOOL = ROOT / "tools" / "wheels" / "binaries.py"
_spec = importlib.util.spec_from_file_location("binaries", _TOOL)
binaries = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = binaries  # its dataclass looks itself up there
_spec.loader.exec_module(binaries)

linux_only = pytest.mark.skipif(sys.platform != "linux", reason="ELF modules are Linux's")


@linux_only
@pytest.mark.parametrize("module", [
    "ravelo.auth.storage.vaultkeep",
    "ravelo.auth.storage._store_files",
    "ravelo.seller_sprite.scraping.tapedeck",
])
def test_module_exports_its_init_function_alone(module):
    path = importlib.import_module(module).__file__
    binary = binaries.read(path)
    short = module.rsplit(".", 1)[1]
    assert binary.exports == {f"PyInit_{short}"}
    assert binary.unique == set()


# The C++ library's integer formatting keeps its digit table in a static of an
# inline function template: GCC emits it as a GNU unique symbol, global even
# under -fvisibility=hidden.
_UNIQUE_SOURCE = """
#include <charconv>
extern "C" __attribute__((visibility("default"))) int PyInit_fixture(char* out, unsigned long value) {
  return static_cast<int>(std::to_chars(out, out + 24, value).ptr - out);
}
"""


@linux_only
@pytest.mark.skipif(shutil.which("g++") is None, reason="needs g++")
@pytest.mark.parametrize("with_map", [False, True], ids=["plain link", "module_exports.map"])
def test_version_script_hides_what_visibility_cannot(tmp_path, with_map):
    source = tmp_path / "fixture.cpp"
    source.write_text(_UNIQUE_SOURCE)
    library = tmp_path / "fixture.so"
    command = ["g++", "-std=c++20", "-O2", "-fPIC", "-shared", "-fvisibility=hidden",
               "-fvisibility-inlines-hidden", "-o", str(library), str(source)]
    if with_map:
        command.append(f"-Wl,--version-script,{ROOT / 'native' / 'module_exports.map'}")
    subprocess.run(command, check=True, capture_output=True, timeout=120)
    binary = binaries.read(library)
    if with_map:
        assert binary.exports == {"PyInit_fixture"}
        assert binary.unique == set()
    else:
        # What the modules looked like before: the reader sees the unique symbol.
        assert binary.unique and binary.unique <= binary.exports
        assert any("GNU unique" in problem for problem in binaries.problems(binary, "fixture"))
