"""Screenshots of the window under a private Xvfb, for anyone to look at.

    /usr/bin/python3 tests/window/screens.py <program> <dir> [name=#/route ...]

Writes <dir>/window.png (the page as it opens) and, for each name=#/route,
<dir>/<name>.png after the page has gone to that fragment.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dazo_window import DazoWindow  # noqa: E402


def main():
    program, out = sys.argv[1], sys.argv[2]
    with DazoWindow(program, out) as w:
        w.wait_ready()
        time.sleep(1)  # let the first view settle (fonts, first data)
        print(w.screenshot("window"))
        for spec in sys.argv[3:]:
            name, _, route = spec.partition("=")
            w.js("location.hash = arguments[0];", route)
            time.sleep(1)
            print(w.screenshot(name))


if __name__ == "__main__":
    main()
