"""The tools of scripts/build-wheels: the wheel writer and the rules a module's
binary is held to. (The binaries themselves are read and checked by every
wheel build; these tests show the faults the rules and the writer must catch.)"""

from __future__ import annotations

import base64
import hashlib
import importlib.util
import io
import json
import sys
import tarfile
import time
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def _load(name: str):
    spec = importlib.util.spec_from_file_location(name, ROOT / "tools" / "wheels" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


assemble = _load("assemble")
binaries = _load("binaries")
installed_modules = _load("installed_modules")

PKG_INFO = b"""Metadata-Version: 2.4
Name: ravelo
Version: 1.2.3
License-File: LICENSE
Requires-Dist: keyring>=24

# the README
"""


@pytest.fixture
def sdist(tmp_path):
    files = {
        "PKG-INFO": PKG_INFO,
        "LICENSE": b"all rights reserved\n",
        "README.md": b"# the README\n",
        "src/ravelo/__init__.py": b'"""ravelo"""\n',
        "src/ravelo/py.typed": b"",
        "src/ravelo/auth/storage/vaultkeep.pyi": b"class CredentialStore: ...\n",
        "src/ravelo/auth/__pycache__/__init__.cpython-312.pyc": b"stale",
        "src/ravelo/auth/storage/vaultkeep.cpython-312-x86_64-linux-gnu.so": b"a local build",
        "tests/test_x.py": b"",
    }
    path = tmp_path / "ravelo-1.2.3.tar.gz"
    with tarfile.open(path, "w:gz") as archive:
        for name, data in files.items():
            info = tarfile.TarInfo(f"ravelo-1.2.3/{name}")
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data))
    return path


def build(sdist: Path, outdir: Path, binary: Path) -> Path:
    outdir.mkdir(exist_ok=True)
    assert assemble.main([str(sdist), "cp312-cp312-manylinux_2_17_x86_64", str(outdir),
                          f"ravelo/auth/storage/vaultkeep.cpython-312-x86_64-linux-gnu.so={binary}"]) == 0
    (wheel,) = outdir.glob("*.whl")
    return wheel


def test_wheel_holds_the_package_the_binary_and_a_true_record(sdist, tmp_path, monkeypatch):
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    binary = tmp_path / "module.so"
    binary.write_bytes(b"\x7fELF the module")
    wheel = build(sdist, tmp_path / "dist", binary)
    assert wheel.name == "ravelo-1.2.3-cp312-cp312-manylinux_2_17_x86_64.whl"
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        assert names == [
            "ravelo/__init__.py",
            "ravelo/auth/storage/vaultkeep.cpython-312-x86_64-linux-gnu.so",
            "ravelo/auth/storage/vaultkeep.pyi",
            "ravelo/py.typed",
            "ravelo-1.2.3.dist-info/METADATA",
            "ravelo-1.2.3.dist-info/WHEEL",
            "ravelo-1.2.3.dist-info/licenses/LICENSE",
            "ravelo-1.2.3.dist-info/RECORD",
        ]
        # The binary given, not the sdist's stray local build.
        assert archive.read(names[1]) == b"\x7fELF the module"
        assert archive.read("ravelo-1.2.3.dist-info/METADATA") == PKG_INFO
        assert "Tag: cp312-cp312-manylinux_2_17_x86_64\n" in archive.read(
            "ravelo-1.2.3.dist-info/WHEEL").decode()
        record = archive.read("ravelo-1.2.3.dist-info/RECORD").decode().splitlines()
        assert record[-1] == "ravelo-1.2.3.dist-info/RECORD,,"
        for line in record[:-1]:
            path, digest, size = line.split(",")
            data = archive.read(path)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == (f"sha256={expected}", len(data))
        assert len(record) == len(names)
        for info in archive.infolist():
            assert info.date_time == time.gmtime(1700000000)[:6]
            mode = info.external_attr >> 16
            assert mode == (0o100755 if info.filename.endswith(".so") else 0o100644), info.filename


def test_same_inputs_give_the_same_bytes(sdist, tmp_path, monkeypatch):
    binary = tmp_path / "module.so"
    binary.write_bytes(b"\x7fELF the module")
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    first = build(sdist, tmp_path / "one", binary).read_bytes()
    assert build(sdist, tmp_path / "two", binary).read_bytes() == first
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700086400")
    assert build(sdist, tmp_path / "three", binary).read_bytes() != first


def _binary(format, exports, **fields):
    return binaries.Binary(format, "x86_64", exports=set(exports), **fields)


GOOD_ELF = dict(libraries=["libc.so.6", "libpthread.so.0"])
GOOD_PE = dict(libraries=["KERNEL32.dll", "msvcrt.dll", "python312.dll"], timestamp=0)
GOOD_MACHO = dict(libraries=["/usr/lib/libSystem.B.dylib"], filetype=binaries.MH_DYLIB,
                  min_os=(10, 13), imports={"_PyLong_FromLong": None, "__Py_NoneStruct": None,
                                            "_malloc": "/usr/lib/libSystem.B.dylib"})


@pytest.mark.parametrize("binary, wrong", [
    (_binary("elf", ["PyInit_m"], **GOOD_ELF), None),
    (_binary("elf", ["PyInit_m", "_Znwm"], **GOOD_ELF), "exports"),
    (_binary("elf", ["PyInit_m", "_ZZ8digitsE"], unique={"_ZZ8digitsE"}, **GOOD_ELF), "GNU unique"),
    (_binary("elf", ["PyInit_other"], **GOOD_ELF), "exports"),
    (_binary("elf", ["PyInit_m"], libraries=["libc.so.6", "libstdc++.so.6"]), "libstdc++"),
    (_binary("pe", ["PyInit_m"], **GOOD_PE), None),
    (_binary("pe", ["PyInit_m"], libraries=["KERNEL32.dll", "libstdc++-6.dll", "python312.dll"],
             timestamp=0), "libstdc++-6.dll"),
    (_binary("pe", ["PyInit_m"], libraries=["KERNEL32.dll"], timestamp=0), "interpreter DLL"),
    (_binary("pe", ["PyInit_m"], libraries=["python312.dll", "python313.dll"], timestamp=0),
     "interpreter DLL"),
    (_binary("pe", ["PyInit_m"], libraries=["python312.dll"], timestamp=1700000000), "link time"),
    (_binary("macho", ["_PyInit_m"], **GOOD_MACHO), None),
    (_binary("macho", ["_PyInit_m", "__mh_dylib_header"], **GOOD_MACHO), "exports"),
    (_binary("macho", ["_PyInit_m"], **{**GOOD_MACHO, "libraries": [
        "/usr/lib/libSystem.B.dylib", "/usr/lib/libc++.1.dylib"]}), "libc++"),
    (_binary("macho", ["_PyInit_m"], **{**GOOD_MACHO, "imports": {"_malloc": None}}), "_malloc"),
    (_binary("macho", ["_PyInit_m"], **{**GOOD_MACHO, "filetype": 1}), "bundle"),
    (_binary("macho", ["_PyInit_m"], **{**GOOD_MACHO, "min_os": None}), "deployment target"),
])
def test_what_a_module_may_export_and_need(binary, wrong):
    found = binaries.problems(binary, "m")
    if wrong is None:
        assert found == []
    else:
        assert any(wrong in problem for problem in found), found


@pytest.mark.parametrize("machine, min_os, tag", [
    ("arm64", (11, 0), "macosx_11_0_arm64"),
    ("x86_64", (10, 13), "macosx_10_13_x86_64"),
    # From macOS 11 on, a minor release is no longer a platform of its own.
    ("arm64", (12, 3), "macosx_12_0_arm64"),
])
def test_macos_tag_follows_the_deployment_target(machine, min_os, tag):
    binary = binaries.Binary("macho", machine, min_os=min_os)
    assert binaries.macos_platform_tag(binary) == tag


@pytest.mark.parametrize("tag, lines", [
    ("cp312-cp312-win_amd64", ["cp312-cp312-win_amd64"]),
    # The Linux wheels carry the manylinux2014 alias: the name keeps the
    # compressed set, WHEEL names every tag.
    ("cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64",
     ["cp312-cp312-manylinux_2_17_x86_64", "cp312-cp312-manylinux2014_x86_64"]),
])
def test_wheel_names_each_tag_of_a_tag_set(sdist, tmp_path, tag, lines):
    binary = tmp_path / "module.so"
    binary.write_bytes(b"\x7fELF the module")
    assert assemble.main([str(sdist), tag, str(tmp_path), f"ravelo/m.so={binary}"]) == 0
    wheel = tmp_path / f"ravelo-1.2.3-{tag}.whl"
    with zipfile.ZipFile(wheel) as archive:
        text = archive.read("ravelo-1.2.3.dist-info/WHEEL").decode()
    assert [line.removeprefix("Tag: ") for line in text.splitlines() if line.startswith("Tag: ")] == lines


@pytest.mark.parametrize("tag", ["cp312-win_amd64", "cp312-cp312-", "cp312-cp312-a..b"])
def test_a_malformed_tag_is_refused(sdist, tmp_path, tag):
    binary = tmp_path / "module.so"
    binary.write_bytes(b"")
    with pytest.raises(SystemExit, match="not a wheel tag"):
        assemble.main([str(sdist), tag, str(tmp_path), f"ravelo/m.so={binary}"])
    assert not list(tmp_path.glob("*.whl"))


# --- The modules a build installs ------------------------------------------------

def _cmake_build(tmp_path: Path, targets: dict[str, str], installed: list[str]) -> tuple[Path, Path]:
    """A build directory whose CMake file API reply lists `targets` (file name ->
    target type), and an install prefix holding `installed`."""
    build, prefix = tmp_path / "build", tmp_path / "installed"
    reply = build / ".cmake" / "api" / "v1" / "reply"
    reply.mkdir(parents=True)
    entries = []
    for index, (name, kind) in enumerate(targets.items()):
        (reply / f"target-{index}.json").write_text(json.dumps({"type": kind, "nameOnDisk": name}))
        entries.append({"name": name.split(".")[0], "jsonFile": f"target-{index}.json"})
    (reply / "codemodel-v2-1.json").write_text(json.dumps({"configurations": [{"targets": entries}]}))
    (reply / "index-2.json").write_text(json.dumps({"objects": [
        {"kind": "codemodel", "version": {"major": 2}, "jsonFile": "codemodel-v2-1.json"}]}))
    for inside in installed:
        (prefix / inside).parent.mkdir(parents=True, exist_ok=True)
        (prefix / inside).write_bytes(b"module")
    return build, prefix


MODULES = {"vaultkeep.cpython-312-x86_64-linux-gnu.so": "MODULE_LIBRARY",
           "tapedeck.cpython-312-x86_64-linux-gnu.so": "MODULE_LIBRARY",
           "libmodule_frame.a": "STATIC_LIBRARY"}


@pytest.mark.parametrize("installed, wrong", [
    (["ravelo/auth/storage/vaultkeep.cpython-312-x86_64-linux-gnu.so",
      "ravelo/seller_sprite/tapedeck.cpython-312-x86_64-linux-gnu.so"], None),
    # An install rule written differently, or forgotten: the module is built
    # but would be missing from the wheel.
    (["ravelo/auth/storage/vaultkeep.cpython-312-x86_64-linux-gnu.so"],
     "built but not installed, so it would be missing from the wheel: tapedeck"),
    (["ravelo/auth/storage/vaultkeep.cpython-312-x86_64-linux-gnu.so",
      "ravelo/seller_sprite/tapedeck.cpython-312-x86_64-linux-gnu.so", "lib/libmodule_frame.a"],
     "not a module of the build: lib/libmodule_frame.a"),
])
def test_the_wheel_takes_what_cmake_installs_and_every_module_built(tmp_path, capsys, installed, wrong):
    build, prefix = _cmake_build(tmp_path, MODULES, installed)
    if wrong is not None:
        with pytest.raises(SystemExit, match=wrong):
            installed_modules.main([str(build), str(prefix)])
        return
    assert installed_modules.main([str(build), str(prefix)]) == 0
    lines = [line.split("\t") for line in capsys.readouterr().out.splitlines()]
    assert lines == [[inside.rsplit("/", 1)[1].split(".")[0], inside, str((prefix / inside).resolve())]
                     for inside in sorted(installed)]


def test_a_build_directory_without_the_code_model_is_refused(tmp_path):
    (tmp_path / "build").mkdir()
    with pytest.raises(SystemExit, match="no CMake file API reply"):
        installed_modules.main([str(tmp_path / "build"), str(tmp_path)])
