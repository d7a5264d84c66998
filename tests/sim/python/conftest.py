"""The tests of iccheci.testing itself, run from the source tree with the
plugin loaded by -p (ctest entry iccsim_python). The build tells where
things are: ICCHECI_LIBRARY, ICCHECI_SIMULATOR, ICCTOOL, ICC_SOURCE_DIR."""

import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("ICC_SOURCE_DIR", HERE.parents[2]))
BUILD_DIR = Path(os.environ.get("ICC_BUILD_DIR", SOURCE_DIR / "build" / "linux"))
os.environ.setdefault("ICCHECI_LIBRARY", str(BUILD_DIR / "lib" / "libiccheci.so"))
os.environ.setdefault("ICCHECI_SIMULATOR", str(BUILD_DIR / "bin" / "iccsim"))
ICCTOOL = os.environ.get("ICCTOOL", str(BUILD_DIR / "bin" / "icctool"))
PYTHON_DIR = SOURCE_DIR / "python"
sys.path.insert(0, str(PYTHON_DIR))
