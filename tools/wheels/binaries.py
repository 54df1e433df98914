"""What an extension module's binary exports and needs, read from the file itself.

Reads the three formats the wheels carry (ELF for Linux, PE for Windows, Mach-O
for macOS) without tools of the target platform, and checks a module against
what the interpreter expects of it:

    binaries.py [--interpreter-dll DLL] MODULE_NAME FILE...
    binaries.py --platform-tag MACH_O_FILE

The first prints what each file exports and needs, and fails unless each
exports its PyInit_ function alone and needs nothing beyond the C library or
the operating system's own libraries and the interpreter; a Mach-O file must
also tell the truth about its undefined symbols and, on arm64, carry a
signature that matches its pages; a PE file given --interpreter-dll must import
that interpreter DLL (python312.dll) and no other. The second prints the macOS wheel platform
tag that a module's deployment target and processor give. Each reader takes
what it needs of its format and refuses what it does not understand.
"""

from __future__ import annotations

import hashlib
import re
import struct
import sys
from dataclasses import dataclass, field
from pathlib import Path


@dataclass
class Binary:
    format: str  # "elf", "pe" or "macho"
    machine: str  # "x86_64" or "arm64"
    exports: set[str] = field(default_factory=set)
    # Symbols left for the loader: name -> the library named for it, or None when
    # the loader looks it up in the process (ELF: no version names a library;
    # Mach-O: dynamic lookup).
    imports: dict[str, str | None] = field(default_factory=dict)
    # ELF: the version an import is bound to (GLIBC_2.14), and the imports that
    # are weak, which the loader leaves at zero when nothing defines them.
    versions: dict[str, str] = field(default_factory=dict)
    weak: set[str] = field(default_factory=set)
    libraries: list[str] = field(default_factory=list)
    # ELF symbols that stay global whatever the visibility (STB_GNU_UNIQUE).
    unique: set[str] = field(default_factory=set)
    min_os: tuple[int, int] | None = None  # Mach-O: the deployment target
    timestamp: int | None = None  # PE: the link time, 0 when left out
    delay_loaded: list[str] = field(default_factory=list)  # PE: DLLs among `libraries` loaded late
    filetype: int | None = None  # Mach-O: MH_BUNDLE, MH_DYLIB, ...
    flags: int = 0  # Mach-O: the header's flags
    # Mach-O: the pages whose hash in the code signature does not match them;
    # None when the file carries no signature.
    wrong_pages: list[int] | None = None


def _cstring(data: bytes, offset: int) -> str:
    end = data.index(b"\0", offset)
    return data[offset:end].decode("utf-8")


# --- ELF (64-bit, little-endian) -------------------------------------------------

_SHT_DYNAMIC, _SHT_DYNSYM = 6, 11
_SHT_GNU_VERNEED, _SHT_GNU_VERSYM = 0x6FFFFFFE, 0x6FFFFFFF
_DT_NEEDED = 1
_STB_GLOBAL, _STB_WEAK, _STB_GNU_UNIQUE = 1, 2, 10
_STV_DEFAULT, _STV_PROTECTED = 0, 3
_ELF_MACHINES = {62: "x86_64", 183: "arm64"}


def _elf_version_needs(data: bytes, offset: int, count: int, strings: int) -> dict[int, tuple[str, str]]:
    """Version index -> (library, version name), from the version needs (.gnu.version_r)."""
    needs: dict[int, tuple[str, str]] = {}
    for _ in range(count):
        _version, aux_count, file_name, aux, next_need = struct.unpack_from("<HHIII", data, offset)
        library = _cstring(data, strings + file_name)
        position = offset + aux
        for _ in range(aux_count):
            _hash, _flags, index, name, next_aux = struct.unpack_from("<IHHII", data, position)
            needs[index] = (library, _cstring(data, strings + name))
            position += next_aux
        offset += next_need
    return needs


def read_elf(data: bytes) -> Binary:
    if data[4] != 2 or data[5] != 1:
        raise ValueError("only 64-bit little-endian ELF is read")
    machine = struct.unpack_from("<H", data, 18)[0]
    shoff, = struct.unpack_from("<Q", data, 40)
    shentsize, shnum = struct.unpack_from("<HH", data, 58)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    binary = Binary("elf", _ELF_MACHINES.get(machine, f"elf-machine-{machine}"))
    # Each dynamic symbol's version index (absent: none recorded), and what
    # library and version an index stands for.
    version_index: list[int] = []
    needs: dict[int, tuple[str, str]] = {}
    for _name, kind, _flags, _addr, offset, size, link, info, _align, _entsize in sections:
        if kind == _SHT_GNU_VERSYM:
            version_index = list(struct.unpack_from(f"<{size // 2}H", data, offset))
        elif kind == _SHT_GNU_VERNEED:
            needs = _elf_version_needs(data, offset, info, sections[link][4])
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        strings = sections[link][4] if kind in (_SHT_DYNSYM, _SHT_DYNAMIC) else 0
        if kind == _SHT_DYNSYM:
            for index in range(1, size // entsize):  # entry 0 is the null symbol
                st_name, st_info, st_other, st_shndx, _value, _size = struct.unpack_from(
                    "<IBBHQQ", data, offset + index * entsize)
                name, binding = _cstring(data, strings + st_name), st_info >> 4
                if binding not in (_STB_GLOBAL, _STB_WEAK, _STB_GNU_UNIQUE) or not name:
                    continue
                if st_shndx == 0:
                    # Bit 15 marks a hidden version; the index is the rest.
                    need = needs.get(version_index[index] & 0x7FFF) if version_index else None
                    binary.imports[name] = need[0] if need else None
                    if need:
                        binary.versions[name] = need[1]
                    if binding == _STB_WEAK:
                        binary.weak.add(name)
                elif binding == _STB_GNU_UNIQUE:
                    binary.unique.add(name)
                    binary.exports.add(name)
                elif st_other & 3 in (_STV_DEFAULT, _STV_PROTECTED):
                    binary.exports.add(name)
        elif kind == _SHT_DYNAMIC:
            for index in range(size // 16):
                tag, value = struct.unpack_from("<qQ", data, offset + index * 16)
                if tag == _DT_NEEDED:
                    binary.libraries.append(_cstring(data, strings + value))
    return binary


# --- PE32+ ------------------------------------------------------------------------

_PE_MACHINES = {0x8664: "x86_64", 0xAA64: "arm64"}


def read_pe(data: bytes) -> Binary:
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, nsections, timestamp = struct.unpack_from("<HHI", data, pe + 4)
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise ValueError("only PE32+ (64-bit) is read")
    directories = optional + 112
    sections = [struct.unpack_from("<8sIIII", data, optional + optional_size + i * 40)
                for i in range(nsections)]

    def offset(rva: int) -> int:
        for _name, vsize, vaddr, rawsize, rawptr in sections:
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} lies in no section")

    binary = Binary("pe", _PE_MACHINES.get(machine, f"pe-machine-{machine:#x}"), timestamp=timestamp)
    image_base = struct.unpack_from("<Q", data, optional + 24)[0]
    export_rva, export_size = struct.unpack_from("<II", data, directories)
    if export_rva and export_size:
        directory = offset(export_rva)
        base, functions, names, functions_rva, names_rva, ordinals_rva = struct.unpack_from(
            "<IIIIII", data, directory + 16)
        named = set()
        for index in range(names):
            name_rva = struct.unpack_from("<I", data, offset(names_rva) + 4 * index)[0]
            binary.exports.add(_cstring(data, offset(name_rva)))
            named.add(struct.unpack_from("<H", data, offset(ordinals_rva) + 2 * index)[0])
        # A function reached by its ordinal alone is exported as much as a named one.
        for index in range(functions):
            if index not in named and struct.unpack_from("<I", data, offset(functions_rva) + 4 * index)[0]:
                binary.exports.add(f"#{base + index}")

    def read_thunks(table: int, dll: str, address_base: int = 0) -> None:
        """Reads a table of 64-bit import thunks: ordinals (top bit set) or names."""
        while entry := struct.unpack_from("<Q", data, table)[0]:
            name = f"#{entry & 0xFFFF}" if entry >> 63 else _cstring(data, offset(entry - address_base) + 2)
            binary.imports[name] = dll
            table += 8

    import_rva, import_size = struct.unpack_from("<II", data, directories + 8)
    if import_rva and import_size:
        descriptor = offset(import_rva)
        while True:
            lookup, _time, _chain, name_rva, first_thunk = struct.unpack_from("<IIIII", data, descriptor)
            if not (lookup or name_rva or first_thunk):
                break
            dll = _cstring(data, offset(name_rva))
            binary.libraries.append(dll)
            read_thunks(offset(lookup or first_thunk), dll)
            descriptor += 20
    # DLLs loaded at the first call into them are needed all the same.
    delay_rva, delay_size = struct.unpack_from("<II", data, directories + 13 * 8)
    if delay_rva and delay_size:
        # An array of 32-byte descriptors, ended by an empty one or by the directory's size.
        for descriptor in range(offset(delay_rva), offset(delay_rva) + delay_size - 31, 32):
            attributes, name_rva, _handle, _addresses, names_rva = struct.unpack_from(
                "<IIIII", data, descriptor)
            if not (name_rva or names_rva):
                break
            # Attribute bit 0 clear: the old form, whose fields are addresses, not RVAs.
            address_base = 0 if attributes & 1 else image_base
            dll = _cstring(data, offset(name_rva - address_base))
            binary.libraries.append(dll)
            binary.delay_loaded.append(dll)
            read_thunks(offset(names_rva - address_base), dll, address_base)
    return binary


# --- Mach-O (64-bit) --------------------------------------------------------------

_LC_SYMTAB, _LC_LOAD_DYLIB, _LC_BUILD_VERSION, _LC_VERSION_MIN_MACOSX = 0x2, 0xC, 0x32, 0x24
_LC_CODE_SIGNATURE = 0x1D
_LC_REQ_DYLD = 0x80000000
# Every command that makes the loader load a library: plain, weak, re-exported,
# lazy and upward. Their order gives the library ordinals symbols refer to.
_LOAD_DYLIB = {_LC_LOAD_DYLIB, 0x18 | _LC_REQ_DYLD, 0x1F | _LC_REQ_DYLD, 0x20, 0x23 | _LC_REQ_DYLD}
_LC_DYLD_INFO = {0x22, 0x22 | _LC_REQ_DYLD}
_LC_DYLD_EXPORTS_TRIE = 0x33 | _LC_REQ_DYLD
_N_EXT, _N_TYPE, _N_STAB, _N_UNDF = 0x01, 0x0E, 0xE0, 0x0
# Undefined symbols the loader looks up in the whole process: ld64 marks them
# with the dynamic-lookup ordinal, zig's linker leaves the ordinal at 0.
_PROCESS_ORDINALS = {0x00, 0xFE}
_MACHO_MACHINES = {0x01000007: "x86_64", 0x0100000C: "arm64"}
MH_DYLIB, MH_BUNDLE = 6, 8
MH_NOUNDEFS = 0x1
_CODE_DIRECTORY_MAGIC, _SIGNATURE_MAGIC = 0xFADE0C02, 0xFADE0CC0
_SIGNATURE_HASHES = {1: hashlib.sha1, 2: hashlib.sha256}


@dataclass
class CodeDirectory:
    """Where one code directory of a Mach-O signature keeps the hash of each page."""
    hashes: int  # file offset of the hash of page 0
    hash_size: int
    hash_type: int
    page_size: int
    pages: int
    code_limit: int  # the signed bytes: the file up to its signature

    def page(self, data: bytes, index: int) -> bytes:
        return data[index * self.page_size:min((index + 1) * self.page_size, self.code_limit)]

    def expected(self, data: bytes, index: int) -> bytes:
        if self.hash_type not in _SIGNATURE_HASHES:
            raise ValueError(f"code signature hash type {self.hash_type} is not one this reader knows")
        return _SIGNATURE_HASHES[self.hash_type](self.page(data, index)).digest()[:self.hash_size]

    def stored(self, data: bytes, index: int) -> bytes:
        start = self.hashes + index * self.hash_size
        return bytes(data[start:start + self.hash_size])


def code_directories(data: bytes) -> list[CodeDirectory] | None:
    """The code directories of a Mach-O file's embedded signature; None when unsigned."""
    ncmds = struct.unpack_from("<I", data, 16)[0]
    position = 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", data, position)
        if cmd == _LC_CODE_SIGNATURE:
            break
        position += cmdsize
    else:
        return None
    start = struct.unpack_from("<I", data, position + 8)[0]
    # The signature is a big-endian blob of blobs.
    magic, _length, count = struct.unpack_from(">III", data, start)
    if magic != _SIGNATURE_MAGIC:
        raise ValueError(f"code signature magic {magic:#x} is not one this reader knows")
    found = []
    for index in range(count):
        _kind, blob_offset = struct.unpack_from(">II", data, start + 12 + 8 * index)
        blob = start + blob_offset
        if struct.unpack_from(">I", data, blob)[0] != _CODE_DIRECTORY_MAGIC:
            continue  # requirements, entitlements: they hold no hashes of the code
        hash_offset, _ident, _special, pages, code_limit, hash_size, hash_type, _platform, page_shift = \
            struct.unpack_from(">IIIIIBBBB", data, blob + 16)
        found.append(CodeDirectory(blob + hash_offset, hash_size, hash_type, 1 << page_shift, pages,
                                   code_limit))
    return found


def _uleb128(data: bytes, offset: int) -> tuple[int, int]:
    value = shift = 0
    while True:
        byte = data[offset]
        offset += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, offset


def _export_trie(data: bytes, start: int, size: int) -> set[str]:
    """The names in a dyld export trie: each node a terminal part (empty unless a
    name ends there) and edges labelled with the next piece of the names below."""
    names: set[str] = set()
    pending = [(0, "")]
    while pending:
        node, prefix = pending.pop()
        position = start + node
        terminal, position = _uleb128(data, position)
        if terminal:
            names.add(prefix)
        position += terminal
        count = data[position]
        position += 1
        for _ in range(count):
            end = data.index(b"\0", position)
            label = data[position:end].decode("utf-8")
            child, position = _uleb128(data, end + 1)
            if child >= size:
                raise ValueError("export trie edge leads outside the trie")
            pending.append((child, prefix + label))
    return names


def read_macho(data: bytes) -> Binary:
    magic, cputype, _sub, filetype, ncmds, _size, flags, _reserved = struct.unpack_from("<IiiIIIII", data)
    if magic != 0xFEEDFACF:
        raise ValueError("only 64-bit little-endian Mach-O is read (no fat files)")
    binary = Binary("macho", _MACHO_MACHINES.get(cputype & 0xFFFFFFFF, f"macho-cpu-{cputype:#x}"))
    binary.filetype = filetype
    binary.flags = flags
    directories = code_directories(data)
    if directories is not None:
        binary.wrong_pages = sorted({index for directory in directories for index in range(directory.pages)
                                     if directory.stored(data, index) != directory.expected(data, index)})
    symtab = None
    position = 32
    for _ in range(ncmds):
        cmd, cmdsize = struct.unpack_from("<II", data, position)
        if cmd == _LC_SYMTAB:
            symtab = struct.unpack_from("<IIII", data, position + 8)
        elif cmd in _LOAD_DYLIB:
            name_offset = struct.unpack_from("<I", data, position + 8)[0]
            binary.libraries.append(_cstring(data, position + name_offset))
        elif cmd in _LC_DYLD_INFO:
            export_off, export_size = struct.unpack_from("<II", data, position + 40)
            if export_size:
                binary.exports |= _export_trie(data, export_off, export_size)
        elif cmd == _LC_DYLD_EXPORTS_TRIE:
            export_off, export_size = struct.unpack_from("<II", data, position + 8)
            binary.exports |= _export_trie(data, export_off, export_size)
        elif cmd == _LC_BUILD_VERSION:
            minos = struct.unpack_from("<I", data, position + 12)[0]
            binary.min_os = (minos >> 16, (minos >> 8) & 0xFF)
        elif cmd == _LC_VERSION_MIN_MACOSX:
            version = struct.unpack_from("<I", data, position + 8)[0]
            binary.min_os = (version >> 16, (version >> 8) & 0xFF)
        position += cmdsize
    if symtab is not None:
        symoff, nsyms, stroff, _strsize = symtab
        for index in range(nsyms):
            n_strx, n_type, _sect, n_desc, _value = struct.unpack_from("<IBBHQ", data, symoff + 16 * index)
            if n_type & _N_STAB or not n_type & _N_EXT or n_type & _N_TYPE != _N_UNDF:
                continue
            name = _cstring(data, stroff + n_strx)
            ordinal = n_desc >> 8
            if ordinal in _PROCESS_ORDINALS:
                binary.imports[name] = None
            elif 1 <= ordinal <= len(binary.libraries):
                binary.imports[name] = binary.libraries[ordinal - 1]
            else:
                raise ValueError(f"{name}: library ordinal {ordinal:#x} is not one this reader follows")
    return binary


def read(path: str | Path) -> Binary:
    data = Path(path).read_bytes()
    if data[:4] == b"\x7fELF":
        return read_elf(data)
    if data[:2] == b"MZ":
        return read_pe(data)
    if data[:4] == b"\xcf\xfa\xed\xfe":
        return read_macho(data)
    raise ValueError(f"{path}: neither ELF, PE nor Mach-O")


# --- What a module may need -------------------------------------------------------

# The C library of a manylinux system (its version limits auditwheel checks).
ELF_SYSTEM = re.compile(r"^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1"
                        r"|ld-linux-x86-64\.so\.2)$")
# Windows' own DLLs and its C runtime; the interpreter's DLL is added per version.
PE_SYSTEM = re.compile(r"^(kernel32|advapi32|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$",
                       re.IGNORECASE)
MACHO_SYSTEM = {"/usr/lib/libSystem.B.dylib"}
# What the interpreter defines: its API, and its private names.
PYTHON_NAME = re.compile(r"^_?_?Py")
# glibc's public symbol versions (GLIBC_PRIVATE is not one: it may change in any release).
GLIBC_VERSION = re.compile(r"^GLIBC_(\d+(?:\.\d+)+)$")


def glibc_needed(binary: Binary) -> tuple[int, ...] | None:
    """The newest glibc symbol version an ELF file needs, as numbers; None if none."""
    found = [tuple(int(part) for part in match[1].split("."))
             for match in map(GLIBC_VERSION.match, binary.versions.values()) if match]
    return max(found, default=None)


def problems(binary: Binary, module: str, interpreter_dll: str | None = None) -> list[str]:
    """What is wrong with `binary` as the extension module `module`, if anything;
    a PE module must import `interpreter_dll`, when given, as its interpreter."""
    found = []
    init = f"PyInit_{module}"
    exports = {name.removeprefix("_") for name in binary.exports} if binary.format == "macho" \
        else binary.exports
    if exports != {init}:
        found.append(f"exports {sorted(exports)}, not {init} alone")
    if binary.unique:
        found.append(f"GNU unique symbols: {sorted(binary.unique)}")
    if binary.format == "elf":
        foreign = [lib for lib in binary.libraries if not ELF_SYSTEM.match(lib)]
        if foreign:
            found.append(f"needs libraries beyond the C library: {foreign}")
        # A name without a version is found in the process: the interpreter's,
        # or a weak one the module can do without. Anything else would fail
        # at load time, or worse, bind to whatever the process happens to hold.
        unbound = sorted(name for name, library in binary.imports.items()
                         if library is None and name not in binary.weak and not PYTHON_NAME.match(name))
        if unbound:
            found.append(f"leaves symbols that neither glibc nor the interpreter defines: {unbound}")
        versions = sorted({f"{name}@{version}" for name, version in binary.versions.items()
                           if not GLIBC_VERSION.match(version)})
        if versions:
            found.append(f"needs symbol versions that are not glibc's public ones: {versions}")
    elif binary.format == "pe":
        python_dlls = [lib for lib in binary.libraries if re.match(r"^python3\d+\.dll$", lib, re.I)]
        if len(python_dlls) != 1:
            found.append(f"imports from {python_dlls or 'no'} interpreter DLL, not one")
        elif interpreter_dll is not None and python_dlls[0].lower() != interpreter_dll.lower():
            found.append(f"imports from {python_dlls[0]}, not {interpreter_dll}")
        foreign = [lib for lib in binary.libraries if not PE_SYSTEM.match(lib) and lib not in python_dlls]
        if foreign:
            found.append(f"needs DLLs that Windows and the interpreter do not provide: {foreign}")
        if binary.timestamp:
            found.append(f"carries a link time ({binary.timestamp}), so no two builds are alike")
    else:
        if binary.filetype not in (MH_DYLIB, MH_BUNDLE):
            found.append("is neither a Mach-O bundle nor a dylib")
        foreign = sorted(set(binary.libraries) - MACHO_SYSTEM)
        if foreign:
            found.append(f"links libraries beyond libSystem: {foreign}")
        looked_up = sorted(name for name, library in binary.imports.items()
                           if library is None and not PYTHON_NAME.match(name.removeprefix("_")))
        if looked_up:
            found.append(f"leaves symbols to the process that are not the interpreter's: {looked_up}")
        if binary.min_os is None:
            found.append("states no deployment target")
        if binary.flags & MH_NOUNDEFS and binary.imports:
            found.append("claims no undefined symbols (MH_NOUNDEFS) but leaves some to the loader")
        if binary.wrong_pages:
            found.append(f"code signature does not match pages {binary.wrong_pages}")
        if binary.wrong_pages is None and binary.machine == "arm64":
            found.append("carries no code signature, which macOS on arm64 requires")
    return found


def describe(binary: Binary) -> str:
    lines = [f"  {binary.format}, {binary.machine}; exports: {' '.join(sorted(binary.exports)) or '(none)'}"]
    by_library: dict[str, int] = {}
    for library in binary.imports.values():
        key = library or "(the process)"
        by_library[key] = by_library.get(key, 0) + 1
    if binary.libraries:
        lines.append(f"  libraries: {' '.join(binary.libraries)}")
    lines.append("  needs: " + ", ".join(f"{lib} ({n} names)" for lib, n in sorted(by_library.items())))
    if glibc := glibc_needed(binary):
        lines.append(f"  glibc: {'.'.join(map(str, glibc))} at most")
    if binary.min_os:
        lines.append(f"  deployment target: macOS {binary.min_os[0]}.{binary.min_os[1]}")
    if binary.delay_loaded:
        lines.append(f"  loaded at first use: {' '.join(binary.delay_loaded)}")
    return "\n".join(lines)


def macos_platform_tag(binary: Binary) -> str:
    """The wheel platform tag a Mach-O module earns: its deployment target, its processor."""
    if binary.format != "macho" or binary.min_os is None:
        raise ValueError("a macOS platform tag needs a Mach-O file that states its deployment target")
    major, minor = binary.min_os
    return f"macosx_{major}_{minor if major < 11 else 0}_{binary.machine}"


def main(argv: list[str]) -> int:
    if len(argv) == 2 and argv[0] == "--platform-tag":
        print(macos_platform_tag(read(argv[1])))
        return 0
    interpreter_dll = None
    if len(argv) > 2 and argv[0] == "--interpreter-dll":
        interpreter_dll, argv = argv[1], argv[2:]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    module, paths = argv[0], argv[1:]
    failed = False
    for path in paths:
        binary = read(path)
        print(path)
        print(describe(binary))
        for problem in problems(binary, module, interpreter_dll):
            print(f"  wrong: {problem}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
