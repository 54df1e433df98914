"""Where the tool keeps its configuration."""

from pathlib import Path

CONFIG_DIR = Path.home() / ".config" / "ravelo"
