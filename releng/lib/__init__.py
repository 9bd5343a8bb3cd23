"""What every part of the machinery shares: each fact and each idiom, once."""

from pathlib import Path

# The top of the source tree: the package lives in it.
ROOT = Path(__file__).resolve().parents[2]
