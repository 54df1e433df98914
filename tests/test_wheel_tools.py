"""The tools of scripts/build-wheels: the wheel writer and the rules a module's
binary is held to. (The binaries themselves are read and checked by every
wheel build; these tests show the faults the rules and the writer must catch.)"""

from __future__ import annotations

import base64
import hashlib
import importlib.util
import io
import json
import shutil
import struct
import subprocess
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
clear_noundefs = _load("clear_noundefs")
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


@pytest.mark.parametrize("interpreter_dll, wrong", [
    ("python312.dll", None), ("PYTHON312.DLL", None), ("python313.dll", "not python313.dll")])
def test_a_windows_module_imports_the_interpreter_dll_named(interpreter_dll, wrong):
    found = binaries.problems(_binary("pe", ["PyInit_m"], **GOOD_PE), "m", interpreter_dll)
    assert found == ([] if wrong is None else [f"imports from python312.dll, {wrong}"])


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


# --- ELF: what the process must provide ------------------------------------------

_ELF_SOURCE = """
#include <unistd.h>
extern void *PyLong_FromLong(long);
extern void foreign_function(void);
extern void optional_hook(void) __attribute__((weak));
__attribute__((visibility("default"))) void *PyInit_m(void) {
  if (optional_hook) optional_hook();
  foreign_function();
  return PyLong_FromLong(getpid());
}
"""


@pytest.mark.skipif(sys.platform != "linux" or shutil.which("gcc") is None, reason="needs gcc on Linux")
def test_elf_names_left_to_the_process_must_be_the_interpreters(tmp_path):
    source = tmp_path / "m.c"
    source.write_text(_ELF_SOURCE)
    library = tmp_path / "m.so"
    subprocess.run(["gcc", "-O1", "-fPIC", "-shared", "-fvisibility=hidden", "-o", str(library), str(source)],
                   check=True, capture_output=True, timeout=120)
    binary = binaries.read(library)
    # glibc's names come with its version; the rest are looked up in the process.
    assert binary.imports["getpid"] == "libc.so.6"
    assert binary.versions["getpid"].startswith("GLIBC_2.")
    assert binary.imports["PyLong_FromLong"] is None and binary.imports["foreign_function"] is None
    assert "optional_hook" in binary.weak
    found = [problem for problem in binaries.problems(binary, "m") if "neither glibc" in problem]
    assert found == ["leaves symbols that neither glibc nor the interpreter defines: ['foreign_function']"]


@pytest.mark.parametrize("imports, versions, weak, wrong", [
    ({"malloc": "libc.so.6", "PyLong_FromLong": None}, {"malloc": "GLIBC_2.2.5"}, set(), None),
    ({"__gmon_start__": None}, {}, {"__gmon_start__"}, None),
    ({"__gmon_start__": None}, {}, set(), "__gmon_start__"),
    ({"_dl_find_object": "libc.so.6"}, {"_dl_find_object": "GLIBC_PRIVATE"}, set(), "GLIBC_PRIVATE"),
    ({"_ZdlPv": "libc.so.6"}, {"_ZdlPv": "GLIBCXX_3.4"}, set(), "GLIBCXX_3.4"),
])
def test_elf_symbol_rules(imports, versions, weak, wrong):
    binary = _binary("elf", ["PyInit_m"], imports=imports, versions=versions, weak=weak, **GOOD_ELF)
    found = binaries.problems(binary, "m")
    if wrong is None:
        assert found == []
    else:
        assert len(found) == 1 and wrong in found[0], found


def test_the_newest_glibc_version_needed():
    binary = _binary("elf", [], versions={"a": "GLIBC_2.2.5", "b": "GLIBC_2.17", "c": "GLIBC_2.3.4",
                                          "d": "GLIBC_PRIVATE"})
    assert binaries.glibc_needed(binary) == (2, 17)


# --- PE: exports by ordinal alone, DLLs loaded late ----------------------------------

_PE_SOURCE = """
__declspec(dllimport) int late_function(int);
__declspec(dllexport) int PyInit_m(void) { return late_function(1); }
int by_ordinal(void) { return 7; }
"""
_MINGW = "x86_64-w64-mingw32"


@pytest.fixture
def delay_loading_dll(tmp_path):
    """A DLL that exports a function by ordinal alone and loads late.dll at its
    first use, with the delay-load directory entry set as the Microsoft linker
    and lld write it (GNU ld 2.40 writes the descriptors but leaves it empty)."""
    if shutil.which(f"{_MINGW}-gcc") is None:
        pytest.skip("needs mingw-w64 (scripts/install-debian-packages)")
    (tmp_path / "m.c").write_text(_PE_SOURCE)
    (tmp_path / "m.def").write_text("EXPORTS\nPyInit_m\nby_ordinal @7 NONAME\n")
    (tmp_path / "late.def").write_text("LIBRARY late.dll\nEXPORTS\nlate_function\n")
    run = dict(check=True, capture_output=True, timeout=120, cwd=tmp_path)
    subprocess.run([f"{_MINGW}-dlltool", "--input-def", "late.def", "--output-delaylib", "liblate.a"], **run)
    subprocess.run([f"{_MINGW}-gcc", "-shared", "-o", "m.dll", "m.c", "m.def", "liblate.a"], **run)
    symbols = subprocess.run([f"{_MINGW}-nm", "m.dll"], text=True, **run).stdout
    descriptor = next(int(line.split()[0], 16) for line in symbols.splitlines()
                      if line.endswith("__DELAY_IMPORT_DESCRIPTOR_liblate_a"))
    data = bytearray((tmp_path / "m.dll").read_bytes())
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    image_base = struct.unpack_from("<Q", data, optional + 24)[0]
    struct.pack_into("<II", data, optional + 112 + 13 * 8, descriptor - image_base, 32)
    return bytes(data)


def test_pe_ordinal_exports_and_delay_loaded_dlls_are_read(delay_loading_dll):
    binary = binaries.read_pe(delay_loading_dll)
    assert binary.exports == {"PyInit_m", "#7"}
    assert binary.delay_loaded == ["late.dll"] and "late.dll" in binary.libraries
    assert binary.imports["late_function"] == "late.dll"
    found = binaries.problems(binary, "m")
    assert any("#7" in problem for problem in found), found
    assert any("late.dll" in problem for problem in found), found


# --- Mach-O: every library loaded, a true header, a matching signature ----------------

_LC_LOAD_DYLIB, _LC_LOAD_UPWARD_DYLIB = 0xC, 0x23 | 0x80000000
_MH_DYLDLINK, _MH_TWOLEVEL = 0x4, 0x80
_ARM64, _X86_64 = 0x0100000C, 0x01000007


def _dylib_command(command: int, path: str) -> bytes:
    name = path.encode() + b"\0"
    name += b"\0" * (-(24 + len(name)) % 8)
    return struct.pack("<IIIIII", command, 24 + len(name), 24, 0, 0x10000, 0x10000) + name


def _macho(cpu: int, libraries: list[tuple[int, str]], undefined: list[tuple[str, int]],
           flags: int = binaries.MH_NOUNDEFS | _MH_DYLDLINK | _MH_TWOLEVEL, signed: bool = False) -> bytes:
    """A Mach-O dylib loading `libraries` (load command, path) whose symbol
    table holds `undefined` (name, library ordinal), deployment target 11.0, and,
    if `signed`, an ad-hoc signature over all of it with 4 KiB pages."""
    commands = b"".join(_dylib_command(command, path) for command, path in libraries)
    commands += struct.pack("<IIIIII", 0x32, 24, 1, 11 << 16, 11 << 16, 0)  # LC_BUILD_VERSION
    ncmds = len(libraries) + 2 + signed
    header_size = 32 + len(commands) + 24 + 16 * signed
    strings = b"\0" + b"".join(name.encode() + b"\0" for name, _ in undefined)
    symtab_offset = header_size + (-header_size % 8)
    string_offset = symtab_offset + 16 * len(undefined)
    symbols, position = b"", 1
    for name, ordinal in undefined:
        symbols += struct.pack("<IBBHQ", position, 0x01, 0, ordinal << 8, 0)  # N_UNDF | N_EXT
        position += len(name) + 1
    commands += struct.pack("<IIIIII", 0x2, 24, symtab_offset, len(undefined), string_offset, len(strings))
    body = symbols + strings
    code_limit = string_offset + len(strings)
    code_limit += -code_limit % 16
    if signed:
        commands += struct.pack("<IIII", 0x1D, 16, code_limit, 0)  # LC_CODE_SIGNATURE, size below
    data = bytearray(struct.pack("<IiiIIIII", 0xFEEDFACF, cpu, 0, binaries.MH_DYLIB, ncmds, len(commands),
                                 flags, 0) + commands)
    data += b"\0" * (symtab_offset - len(data)) + body
    data += b"\0" * (code_limit - len(data))
    if signed:
        pages = -(-code_limit // 4096)
        identifier = b"m.so\0"
        directory_header = 88
        hash_offset = directory_header + len(identifier)
        # The signature's size is in the header, which the first page's hash covers.
        struct.pack_into("<I", data, header_size - 4, 20 + hash_offset + 32 * pages)
        directory = struct.pack(">IIIIIIIIIBBBBI", 0xFADE0C02, hash_offset + 32 * pages, 0x20400, 0x20002,
                                hash_offset, directory_header, 0, pages, code_limit, 32, 2, 0, 12, 0)
        directory += b"\0" * (directory_header - len(directory)) + identifier
        directory += b"".join(hashlib.sha256(data[page * 4096:min((page + 1) * 4096, code_limit)]).digest()
                              for page in range(pages))
        data += struct.pack(">IIIII", 0xFADE0CC0, 20 + len(directory), 1, 0, 20) + directory
    return bytes(data)


LIBSYSTEM = (_LC_LOAD_DYLIB, "/usr/lib/libSystem.B.dylib")


def test_macho_upward_libraries_count_among_the_libraries():
    upward = (_LC_LOAD_UPWARD_DYLIB, "/usr/lib/libc++.1.dylib")
    binary = binaries.read_macho(_macho(_X86_64, [LIBSYSTEM, upward],
                                        [("_malloc", 1), ("__Znwm", 2), ("_PyLong_FromLong", 0)]))
    assert binary.libraries == ["/usr/lib/libSystem.B.dylib", "/usr/lib/libc++.1.dylib"]
    assert binary.imports == {"_malloc": "/usr/lib/libSystem.B.dylib", "__Znwm": "/usr/lib/libc++.1.dylib",
                              "_PyLong_FromLong": None}
    assert any("libc++" in problem for problem in binaries.problems(binary, "m"))


@pytest.mark.parametrize("cpu, signed", [(_ARM64, True), (_X86_64, False)], ids=["arm64 signed", "x86_64"])
def test_clearing_noundefs_keeps_the_signature_true(cpu, signed):
    data = bytearray(_macho(cpu, [LIBSYSTEM], [("_PyLong_FromLong", 0)], signed=signed))
    before = binaries.read_macho(bytes(data))
    assert before.wrong_pages == ([] if signed else None)
    assert any("MH_NOUNDEFS" in problem for problem in binaries.problems(before, "m"))
    assert clear_noundefs.clear_noundefs(data)
    after = binaries.read_macho(bytes(data))
    assert not after.flags & binaries.MH_NOUNDEFS and after.flags & _MH_TWOLEVEL
    assert after.wrong_pages == ([] if signed else None)
    assert not any("MH_NOUNDEFS" in problem or "signature" in problem
                   for problem in binaries.problems(after, "m"))
    # Once true, the header is left as it is.
    assert not clear_noundefs.clear_noundefs(data)


def test_a_module_without_undefined_symbols_keeps_noundefs():
    data = bytearray(_macho(_ARM64, [LIBSYSTEM], [], signed=True))
    assert not clear_noundefs.clear_noundefs(data)
    assert binaries.read_macho(bytes(data)).flags & binaries.MH_NOUNDEFS


@pytest.mark.parametrize("change, wrong", [
    # A header changed after signing: macOS on arm64 would refuse to map the page.
    (lambda data: struct.pack_into("<I", data, 24, 0), "does not match pages [0]"),
    (None, None),
])
def test_arm64_signature_pages_are_checked(change, wrong):
    data = bytearray(_macho(_ARM64, [LIBSYSTEM], [("_PyLong_FromLong", 0)], signed=True,
                            flags=_MH_DYLDLINK | _MH_TWOLEVEL))
    if change:
        change(data)
    found = [problem for problem in binaries.problems(binaries.read_macho(bytes(data)), "m")
             if "signature" in problem]
    assert found == ([f"code signature {wrong}"] if wrong else [])


def test_unsigned_arm64_code_is_refused():
    binary = binaries.read_macho(_macho(_ARM64, [LIBSYSTEM], [], flags=_MH_DYLDLINK | _MH_TWOLEVEL))
    assert binaries.problems(binary, "m") == ["exports [], not PyInit_m alone",
                                              "carries no code signature, which macOS on arm64 requires"]
