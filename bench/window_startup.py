"""Start-up of the window: time from starting the process to the page's first
answered command (the test page and the real front end both call one at
load), five runs under a private Xvfb, median. Not a test; run by hand:

    /usr/bin/python3 bench/window_startup.py build/app/dazo
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))
from dazo_window import _base_env, _stop, private_display  # noqa: E402

MARK = b"dazo: first command answered"
RUNS = 5


def one_run(program, display):
    home = tempfile.mkdtemp(prefix="dazo-bench-")
    try:
        env = _base_env(display, home)
        env.update({"DAZO_STARTUP_MARK": "1", "DAZO_MEMORY_KEYS": "1"})
        start = time.monotonic()
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            for line in proc.stderr:
                if line.strip() == MARK:
                    return time.monotonic() - start
            raise RuntimeError("the program ended before its first answer")
        finally:
            _stop(proc)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/app/dazo")
    with private_display() as display:
        one_run(program, display)  # warm the file cache; not counted
        times = [one_run(program, display) for _ in range(RUNS)]
    for i, t in enumerate(times, 1):
        print(f"run {i}: {t * 1000:.0f} ms")
    print(f"median of {RUNS}: {statistics.median(times) * 1000:.0f} ms (target under 1000 ms)")


if __name__ == "__main__":
    main()
