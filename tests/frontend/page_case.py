"""The common frame of the page's real-window tests: the services a suite
needs, the window started on them, and the small page helpers."""

import contextlib
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "window"))
from dazo_window import DazoWindow  # noqa: E402

PROGRAM = os.environ.get("DAZO_PROGRAM", "")
SCREENS = os.environ.get("DAZO_SCREENS", "screens")


class PageCase(unittest.TestCase):
    @classmethod
    def start_services(cls, stack):
        """Enters the suite's services into `stack`; returns DazoWindow's options."""
        return {}

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            options = cls.start_services(cls.stack)
            cls.w = cls.stack.enter_context(DazoWindow(PROGRAM, SCREENS, **options))
            cls.w.wait_ready()
        except Exception:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def js(self, script, *args):
        return self.w.js(script, *args)

    def click(self, selector):
        self.w.driver.find_element("css selector", selector).click()

    def text(self, selector):
        return self.js("return document.querySelector(arguments[0])?.textContent ?? null;", selector)
