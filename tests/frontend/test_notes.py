"""Notes of any size or shape on the meeting page in the real window: a long
section shows, a hostile one stays inside its pane, and every task the page
shows can be ticked."""

import os
import time
import unittest

from page_case import PageCase

PARAGRAPH = ("Давайте вернёмся к плану на квартал: сроки поставки, бюджет на найм и то, "
             "кто отвечает за закупку оборудования для лаборатории. ") * 2
LONG_TASKS = 11000  # about 5 MB


class NotesTest(PageCase):
    def note(self, mid):
        with open(os.path.join(self.w.meetings_dir, mid, "note.md")) as f:
            return f.read()

    def wait_note(self, mid, text, timeout=10):
        deadline = time.monotonic() + timeout
        while text not in self.note(mid):
            if time.monotonic() > deadline:
                self.fail(f"the note never held {text!r}")
            time.sleep(0.05)

    def open_tab(self, mid, tab, timeout=10):
        self.js("location.hash = '#/';")
        self.w.wait_js("!!document.querySelector('#app .home')")
        self.js("location.hash = arguments[0];", f"#/m/{mid}/{tab}")
        self.w.wait_js(f"document.querySelector('.tab.is-active')?.dataset.tab === {tab!r} && "
                       "!!document.querySelector('[data-view]')", timeout)

    def inside_pane(self, selector):
        """Whether every element of the selector is inside the pane's body, the pane
        inside the result view and the footer still the article's own."""
        return self.js(
            "const view = document.querySelector('.result > .pane > [data-view]');"
            "const all = [...document.querySelectorAll(arguments[0])];"
            "return all.length > 0 && !!view && all.every(e => view.contains(e)) &&"
            " document.querySelector('article.meeting > .meeting-foot') !== null;", selector)

    def test_a_long_section_shows(self):
        body = "\n\n".join(f"{PARAGRAPH}{i}\n\n- [ ] Задача {i}" for i in range(LONG_TASKS))
        mid = self.w.transcribed_meeting(f"## Расшифровка\n\n**00:00:01 Я:** привет\n\n## Конспект\n\n{body}\n")
        # Before the mend the web process spun for minutes over such a section.
        self.open_tab(mid, "Конспект", timeout=90)
        count = "document.querySelectorAll('[data-view] input[type=checkbox]:not([disabled])').length"
        self.w.wait_js(f"{count} === {LONG_TASKS}", 60)
        self.w.screenshot("notes-long")
        self.js("document.querySelectorAll('[data-view] input[type=checkbox]')[arguments[0]].click();",
                LONG_TASKS - 1)
        self.wait_note(mid, f"- [x] Задача {LONG_TASKS - 1}\n", 30)

    def test_hostile_sections_stay_in_their_pane(self):
        nested = "<div>" * 10000 + "\n\n- [ ] первая\n- [ ] вторая\n"
        quotes = ">" * 10000 + " цитата"
        fences = "````\n```\n- [ ] в коде\n````\n- [ ] после кода\n\n> - [ ] в цитате\n"
        lists = "".join("  " * level + f"- [ ] уровень {level}\n" for level in range(300))
        mid = self.w.transcribed_meeting("## Расшифровка\n\n**00:00:01 Я:** привет\n\n"
                         f"## Конспект\n\n{nested}\n## Ревью\n\n{quotes}\n\n## Глубже\n\n{lists}\n"
                         f"## Задачи\n\n{fences}")

        # Ten thousand open elements: the tasks are drawn in the pane and tickable.
        self.open_tab(mid, "Конспект")
        self.w.wait_js("document.querySelectorAll('[data-view] input[type=checkbox]').length === 2")
        self.assertTrue(self.inside_pane("input[type=checkbox]"))
        self.w.screenshot("notes-nested")
        self.click("[data-view] input[data-task='1']")
        self.wait_note(mid, "- [ ] первая\n- [x] вторая\n")

        # A section the parser cannot read is its own text, in its own pane.
        self.open_tab(mid, "Ревью")
        self.assertEqual(self.text("[data-view] .md-plain"), quotes)
        self.assertTrue(self.inside_pane(".md-plain"))
        self.assertEqual(len(self.js("return [...document.querySelectorAll('.tab')];")), 6)
        self.w.screenshot("notes-unreadable")

        # After a long fence holding a short one, and in a quote: boxes, each its own line.
        self.open_tab(mid, "Задачи")
        labels = self.js("return [...document.querySelectorAll('[data-view] input[type=checkbox]')]"
                         ".map(b => b.parentElement.textContent.trim());")
        self.assertEqual(labels, ["после кода", "в цитате"])
        self.click("[data-view] blockquote input[type=checkbox]")
        self.wait_note(mid, "> - [x] в цитате\n")
        self.assertIn("- [ ] в коде\n````\n- [ ] после кода", self.note(mid))

        # Lists nested too deep for the engine to draw: every box is drawn all the same.
        self.open_tab(mid, "Глубже")
        drawn = self.js("return [...document.querySelectorAll('[data-view] input[type=checkbox]')]"
                        ".map(b => b.getBoundingClientRect().width > 0);")
        self.assertEqual(drawn, [True] * 300)
        self.assertTrue(self.inside_pane("input[type=checkbox]"))
        self.w.screenshot("notes-deep-lists")
        self.js("document.querySelector(\"[data-view] input[data-task='299']\").click();")
        self.wait_note(mid, "- [x] уровень 299\n")


if __name__ == "__main__":
    unittest.main()
