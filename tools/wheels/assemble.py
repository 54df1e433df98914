"""Writes one wheel from the sdist and the compiled modules, the same bytes every time.

    assemble.py SDIST TAG OUTDIR PACKAGE_PATH=BINARY...

TAG may be a compressed tag set (cp312-cp312-manylinux_2_17_x86_64.manylinux2014_x86_64):
the file name carries it as given, WHEEL one line per tag.

The wheel holds the pure-Python package as the sdist has it (src/ravelo, its
stubs and py.typed), each binary at the path given inside the package tree,
and a .dist-info with the sdist's own PKG-INFO as METADATA, the license files
that it names, WHEEL with TAG, and RECORD. Entries are sorted, dated
SOURCE_DATE_EPOCH and carry fixed permissions, so that the same inputs give the
same wheel. Prints the path of the wheel written.
"""

from __future__ import annotations

import base64
import hashlib
import os
import sys
import tarfile
import time
import zipfile
from email.parser import HeaderParser
from pathlib import PurePosixPath

PACKAGE_ROOT = "src"  # where the sdist keeps the importable package
SKIPPED_SUFFIXES = (".pyc", ".so", ".pyd", ".dylib")


def zip_date() -> tuple[int, int, int, int, int, int]:
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "315532800"))
    # A zip entry cannot be dated before 1980.
    return time.gmtime(max(epoch, 315532800))[:6]


def record_hash(data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def expanded_tags(tag: str) -> list[str]:
    """Each tag of a compressed tag set: cp312-cp312-a.b stands for cp312-cp312-a and cp312-cp312-b."""
    parts = tag.split("-")
    if len(parts) != 3 or not all(parts) or not all(all(part.split(".")) for part in parts):
        raise SystemExit(f"{tag!r} is not a wheel tag (python-abi-platform)")
    python, abi, platform = (part.split(".") for part in parts)
    return [f"{p}-{a}-{pl}" for p in python for a in abi for pl in platform]


def sdist_files(sdist: str) -> tuple[str, dict[str, bytes]]:
    """The sdist's top directory and its regular files by path below it."""
    files: dict[str, bytes] = {}
    with tarfile.open(sdist) as archive:
        top = archive.getnames()[0].split("/")[0]
        for member in archive.getmembers():
            if member.isfile():
                files[member.name.removeprefix(top + "/")] = archive.extractfile(member).read()
    return top, files


def wheel_entries(sdist: str, tag: str, binaries: dict[str, bytes]) -> tuple[str, list[tuple[str, bytes]]]:
    _top, files = sdist_files(sdist)
    metadata = files["PKG-INFO"]
    headers = HeaderParser().parsestr(metadata.decode("utf-8"))
    name, version = headers["Name"].replace("-", "_").lower(), headers["Version"]
    dist_info = f"{name}-{version}.dist-info"

    entries: dict[str, bytes] = {}
    for path, data in files.items():
        parts = PurePosixPath(path).parts
        if parts[0] == PACKAGE_ROOT and len(parts) > 2 and "__pycache__" not in parts \
                and not path.endswith(SKIPPED_SUFFIXES):
            entries[str(PurePosixPath(*parts[1:]))] = data
    if not entries:
        raise SystemExit(f"{sdist}: no package under {PACKAGE_ROOT}/")
    for path, data in binaries.items():
        if path in entries:
            raise SystemExit(f"{path} is in the sdist's package and given as a binary")
        entries[path] = data
    entries[f"{dist_info}/METADATA"] = metadata
    for license_file in headers.get_all("License-File") or []:
        entries[f"{dist_info}/licenses/{license_file}"] = files[license_file]
    entries[f"{dist_info}/WHEEL"] = (
        "Wheel-Version: 1.0\n"
        "Generator: ravelo scripts/build-wheels\n"
        "Root-Is-Purelib: false\n"
        + "".join(f"Tag: {single}\n" for single in expanded_tags(tag))
    ).encode("ascii")
    # The package first, then its .dist-info, RECORD last of all.
    ordered = sorted(entries.items(), key=lambda entry: (entry[0].startswith(dist_info + "/"), entry[0]))
    record = "".join(f"{path},{record_hash(data)},{len(data)}\n" for path, data in ordered)
    record += f"{dist_info}/RECORD,,\n"
    ordered.append((f"{dist_info}/RECORD", record.encode("utf-8")))
    return f"{name}-{version}-{tag}.whl", ordered


def write_wheel(path: str, entries: list[tuple[str, bytes]], executables: set[str]) -> None:
    date = zip_date()
    with zipfile.ZipFile(path, "w") as wheel:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=date)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the permissions below are read
            info.external_attr = (0o100755 if name in executables else 0o100644) << 16
            wheel.writestr(info, data, compresslevel=9)


def main(argv: list[str]) -> int:
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    sdist, tag, outdir, *pairs = argv
    binaries: dict[str, bytes] = {}
    for pair in pairs:
        inside, _, source = pair.partition("=")
        with open(source, "rb") as binary:
            binaries[inside] = binary.read()
    filename, entries = wheel_entries(sdist, tag, binaries)
    path = os.path.join(outdir, filename)
    write_wheel(path, entries, set(binaries))
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
