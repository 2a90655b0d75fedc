"""The common frame of the page's real-window tests: the services a suite
needs, the window started on them, and the small page helpers."""

import contextlib
import os
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "window"))
from dazo_window import DazoWindow, FakeOpenRouter  # noqa: E402

PROGRAM = os.environ.get("DAZO_PROGRAM", "")
SCREENS = os.environ.get("DAZO_SCREENS", "screens")
FAKE_OPENROUTER = os.environ.get("DAZO_FAKE_OPENROUTER", "")


class PageCase(unittest.TestCase):
    @classmethod
    def start_services(cls, stack):
        """Enters the suite's services into `stack`; returns DazoWindow's options."""
        return {}

    @classmethod
    def with_fake_openrouter(cls, stack, script, prefix):
        """A private folder for the suite (cls.tmp) and the fake OpenRouter server on
        `script`, both entered into `stack`; returns DazoWindow's options for them."""
        cls.tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix=prefix))
        fake = stack.enter_context(FakeOpenRouter(FAKE_OPENROUTER, script))
        return {"openrouter_url": fake.url}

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

    def click(self, selector, timeout=10):
        """Clicks the element once the page lets it be clicked: a rendering that
        replaces it, or a layout still moving, is waited out. A click that asks a
        question returns with the question open (answer it with w.answer_question)."""
        from selenium.common.exceptions import (ElementNotInteractableException,
                                                StaleElementReferenceException,
                                                UnexpectedAlertPresentException)
        deadline = time.monotonic() + timeout
        while True:
            try:
                element = self.w.driver.find_element("css selector", selector)
                self.js("arguments[0].scrollIntoView({block: 'center'});", element)
                element.click()
                return element
            except UnexpectedAlertPresentException:
                return None
            except (ElementNotInteractableException, StaleElementReferenceException):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def text(self, selector):
        return self.js("return document.querySelector(arguments[0])?.textContent ?? null;", selector)
