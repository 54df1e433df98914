"""The credential store's file operations that crypto.py uses (private)."""

from collections.abc import Buffer
from os import PathLike

def create_private(path: str | bytes | PathLike[str] | PathLike[bytes], data: Buffer, /) -> None: ...
def sync_directory_of(path: str | bytes | PathLike[str] | PathLike[bytes], /) -> None: ...
