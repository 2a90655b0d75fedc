"""Runs a command with DISPLAY naming a private Xvfb, which ends with it.

    /usr/bin/python3 tests/window/with_display.py <program> [args...]
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dazo_window import private_display  # noqa: E402

with private_display() as display:
    env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1")
    sys.exit(subprocess.run(sys.argv[1:], env=env, timeout=240).returncode)
