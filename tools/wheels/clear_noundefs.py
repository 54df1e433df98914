"""Makes a Mach-O module's header tell the truth about its undefined symbols.

    clear_noundefs.py MACH_O_FILE...

zig's linker sets MH_NOUNDEFS ("no undefined references") in every module,
also in ours, which leave the interpreter's symbols to be looked up when they
are loaded. Apple's linker sets the flag only where nothing is undefined. This
clears it in each file given that leaves symbols undefined, in place, and
renews the hash of the page that holds the header in every code directory of
the file's ad-hoc signature (macOS on arm64 refuses code whose pages do not
match their hashes). Prints what it changed.
"""

from __future__ import annotations

import struct
import sys
from pathlib import Path

import binaries

_FLAGS_OFFSET = 24  # of the 64-bit Mach-O header's flags


def clear_noundefs(data: bytearray) -> bool:
    """Clears MH_NOUNDEFS if the file leaves symbols undefined; True if it changed anything."""
    binary = binaries.read_macho(bytes(data))
    if not binary.flags & binaries.MH_NOUNDEFS or not binary.imports:
        return False
    if binary.wrong_pages:
        raise ValueError(f"the signature does not match pages {binary.wrong_pages} already")
    struct.pack_into("<I", data, _FLAGS_OFFSET, binary.flags & ~binaries.MH_NOUNDEFS)
    for directory in binaries.code_directories(bytes(data)) or []:
        page = _FLAGS_OFFSET // directory.page_size
        start = directory.hashes + page * directory.hash_size
        data[start:start + directory.hash_size] = directory.expected(bytes(data), page)
    return True


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    for name in argv:
        path = Path(name)
        data = bytearray(path.read_bytes())
        if clear_noundefs(data):
            path.write_bytes(data)
            print(f"{name}: MH_NOUNDEFS cleared")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
