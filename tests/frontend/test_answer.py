"""The meeting page in the real window while an AI answer streams in from the fake
OpenRouter server: what the user types, where they are and what they see on another
tab stays as it was, and nothing they typed is lost or lands in the wrong section."""

import json
import os
import shutil
import subprocess
import time
import unittest

from page_case import PageCase
from dazo_window import KEY_ROUTE

SUMMARY = [f"Пункт {i}. " for i in range(60)]
# A custom request with these words gets an answer that stops short: the request
# fails, and the page stays on the tab the user is on.
CUT_SHORT = "оборви ответ"

SCRIPT = {"routes": [
    KEY_ROUTE,
    {"path": "/api/v1/chat/completions", "replies": [
        {"when": {"body_contains": CUT_SHORT}, "stream": [f"{i} " for i in range(100)], "gap_ms": 100,
         "finish_reason": "length"},
        {"stream": SUMMARY, "gap_ms": 150}]},
]}


def clock(ms):
    s = ms // 1000
    return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}"


def transcript(lines):
    speakers = ["Я", "Собеседники"]
    return "## Расшифровка\n\n" + "\n\n".join(
        f"**{clock(i * 4000)} {speakers[i % 2]}:** Реплика номер {i} о плане на квартал." for i in range(lines))


@unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
class AnswerTest(PageCase):
    @classmethod
    def start_services(cls, stack):
        return cls.with_fake_openrouter(stack, SCRIPT, "dazo-answer-")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.w.invoke("set_openrouter_key", {"key": "sk-test"})
        cls.audio = os.path.join(cls.tmp, "talk.wav")
        subprocess.run(["sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", cls.audio,
                        "synth", "3", "sine", "300"], check=True)

    def meeting(self, note):
        """A transcribed meeting with this note, its page open."""
        w = self.w
        mid = w.invoke("add_audio", {"path": self.audio})["id"]
        w.invoke("save_note", {"id": mid, "text": note})
        record = os.path.join(w.meetings_dir, mid, "meeting.json")
        with open(record) as f:
            meeting = json.load(f)
        meeting["transcribed_at"] = meeting["updated_at"]
        with open(record, "w") as f:
            json.dump(meeting, f, ensure_ascii=False)
        self.id = mid
        return mid

    def open(self, tab):
        w = self.w
        w.js("location.hash = arguments[0];", f"#/m/{self.id}/{tab}")
        w.wait_js(f"document.querySelector('.tab.is-active')?.dataset.tab === {tab!r}")

    def note(self):
        return self.w.invoke("get_meeting", {"id": self.id})["note"]

    def tab(self, name):
        self.click(f'.tab[data-tab="{name}"]')
        self.w.wait_js(f"document.querySelector('.tab.is-active')?.dataset.tab === {name!r}")

    def keys_to_window(self):
        """The display's keyboard goes to the window under the pointer: park it on the
        page's header, where it hovers nothing."""
        self.w.xdo("mousemove", "900", "30")

    def busy(self):
        return self.js("return document.querySelector('[data-retranscribe]')?.disabled ?? null;")

    def test_typing_while_an_answer_streams_on_another_tab(self):
        w = self.w
        self.meeting(transcript(30) + "\n\n## Конспект\n\nСтарый конспект.\n")
        self.open("Конспект")
        self.click("[data-remake]")
        w.wait_js("!!document.querySelector('[data-answer]')")
        self.tab("Расшифровка")
        self.assertTrue(self.busy())
        self.click("[data-edit]")
        w.wait_js("document.activeElement?.matches('[data-editor]')")
        self.keys_to_window()
        w.xdo("key", "ctrl+End")
        w.xdo("type", "--delay", "250", " abc def ghi")
        # Every key arrived while the answer still streamed, and none reached the player.
        # (At its end the page turns to the answer's tab.)
        self.assertEqual(self.js("return document.querySelector('.tab.is-active').dataset.tab;"), "Расшифровка",
                         "the answer ended before the keys were typed")
        typed = self.js("return document.querySelector('[data-editor]').value;")
        self.assertTrue(typed.endswith("о плане на квартал. abc def ghi"), typed[-60:])
        self.assertEqual(self.js("return document.activeElement?.dataset.editor;"), "")
        self.assertEqual(self.js("return document.querySelector('[data-pl-play]')?.getAttribute('aria-label');"),
                         "Играть")
        self.assertNotIn("Звук не играет", self.js("return document.getElementById('toast').textContent;"))
        w.screenshot("answer-typing")

        # The answer's end shows its tab; the edit is closed, not written anywhere.
        w.wait_js("document.querySelector('.tab.is-active')?.dataset.tab === 'Конспект' && "
                  "!!document.querySelector('[data-view]')", 20)
        self.assertFalse(self.js("return !!document.querySelector('[data-editor]');"))
        # Keys typed on land on the tab the page turned to; a space starts no sound.
        w.xdo("type", "--delay", "100", " j k")
        self.assertEqual(self.js("return document.activeElement?.dataset.tab;"), "Конспект")
        self.assertEqual(self.js("return document.querySelector('[data-pl-play]').getAttribute('aria-label');"),
                         "Играть")
        summary = "".join(SUMMARY).strip()
        self.assertEqual(self.js("return document.querySelector('[data-view] .md').textContent.trim();"), summary)
        note = self.note()
        self.assertIn("## Конспект\n\n" + summary, note)
        self.assertNotIn("abc", note)
        w.screenshot("answer-ended")
        # Back on its own tab the edit is there again, and saving writes it there.
        self.tab("Расшифровка")
        self.assertTrue(self.js("return document.querySelector('[data-editor]').value;").endswith(" abc def ghi"))
        self.click("[data-edit-save]")
        deadline = time.monotonic() + 10
        while "abc def ghi" not in (note := self.note()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("о плане на квартал. abc def ghi\n\n## Конспект\n\n" + summary, note)

    def test_a_speakers_new_name_typed_as_the_answer_takes_over_waits_on_its_tab(self):
        w = self.w
        self.meeting(transcript(10) + "\n\n## Конспект\n\nСтарый конспект.\n")
        self.open("Конспект")
        self.click("[data-remake]")
        w.wait_js("!!document.querySelector('[data-answer]')")
        self.tab("Расшифровка")
        self.click('[data-speaker="Собеседники"]')
        w.wait_js("document.activeElement?.matches('.tr-who-input')")
        self.keys_to_window()
        w.xdo("type", "--delay", "100", "Борис")
        w.xdo("key", "Home", "Right")
        self.assertTrue(self.busy(), "the answer ended before the name was typed")
        # The answer's end shows its tab: the name is neither written nor dropped.
        w.wait_js("document.querySelector('.tab.is-active')?.dataset.tab === 'Конспект' && "
                  "!!document.querySelector('[data-view]')", 20)
        self.assertNotIn("Борис", self.note())
        w.xdo("type", "--delay", "100", " j k")
        self.assertEqual(self.js("return document.activeElement?.dataset.tab;"), "Конспект")
        self.assertEqual(self.js("return document.querySelector('[data-pl-play]').getAttribute('aria-label');"),
                         "Играть")
        self.tab("Расшифровка")
        w.wait_js("document.activeElement?.matches('.tr-who-input')")
        self.assertEqual(self.js("return document.activeElement.value;"), "Борис")
        # The caret is where the user left it.
        w.xdo("type", "X")
        w.xdo("key", "Return")
        deadline = time.monotonic() + 10
        while "БXорис:**" not in (note := self.note()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertNotIn("Собеседники:**", note)
        self.assertIn(" БXорис:**", note)

    def test_the_transcript_stays_where_the_user_is_while_an_answer_streams_and_ends(self):
        w = self.w
        lines = 1500
        self.meeting(transcript(lines) + "\n")
        self.open("+ Свой запрос")
        w.driver.find_element("css selector", "[data-ask] input").send_keys(CUT_SHORT)
        self.click("[data-ask] button[type=submit]")
        w.wait_js("!!document.querySelector('[data-answer]')")
        self.tab("Расшифровка")
        rows = "document.querySelectorAll('[data-view] .tr-row').length"
        w.wait_js(f"{rows} === {lines}", 15)
        self.assertTrue(self.busy(), "the rows were drawn only once the answer had ended")
        w.js("document.querySelectorAll('[data-view] .tr-row')[1200].scrollIntoView({block: 'start'});")
        at = w.js("return document.getElementById('app').scrollTop;")
        self.assertGreater(at, 10000)
        # The caret in the middle of the title, the way a user would put it there.
        title = w.driver.find_element("css selector", "[data-title]")
        title.click()
        self.keys_to_window()
        w.xdo("key", "End", "Left", "Left")
        samples = []
        while self.busy():
            samples.append(w.js(f"return [{rows}, document.getElementById('app').scrollTop];"))
            time.sleep(0.1)
        self.assertGreater(len(samples), 10)
        self.assertEqual({tuple(sample) for sample in samples}, {(lines, at)})
        # The failed answer's end renders the page on this tab: the rows, the place in
        # them and the caret in the title are all still there.
        w.wait_js("!!document.querySelector('.pane > .error')", 10)
        self.assertEqual(w.js(f"return [{rows}, document.getElementById('app').scrollTop];"), [lines, at])
        w.xdo("type", "X")
        value = w.js("return document.querySelector('[data-title]').value;")
        self.assertEqual(value[-3:], "X" + value[-2:], value)
        w.screenshot("answer-failed-on-transcript")
        w.xdo("key", "Escape")

    def test_a_task_line_is_one_run_beside_its_box(self):
        w = self.w
        task = ("**Спикер 2**: протестировать сборку на чистой машине, записать, что сломалось, "
                "и прислать список до пятницы, чтобы успеть поправить всё до выпуска")
        self.meeting(transcript(3) + f"\n\n## Задачи\n\n- [ ] {task}\n- [x] Короткая\n")
        self.open("Задачи")
        w.wait_js("document.querySelectorAll('[data-view] input[type=checkbox]').length === 2")
        box, name, colon, last = w.js("""
            const item = document.querySelector('[data-view] li');
            const strong = item.querySelector('strong');
            const after = document.createRange();
            after.setStart(strong.nextSibling, 0);
            after.setEnd(strong.nextSibling, 1);
            const end = document.createRange();
            end.selectNodeContents(strong.nextSibling);
            const rects = end.getClientRects();
            const box = item.querySelector('input').getBoundingClientRect();
            const place = (r) => [r.left, r.top, r.right, r.bottom];
            return [place(box), place(strong.getBoundingClientRect()),
                    place(after.getBoundingClientRect()), place(rects[rects.length - 1])];""")
        w.screenshot("answer-task-line")
        # The colon follows the name at once, on the name's line, beside the box.
        self.assertLess(abs(colon[0] - name[2]), 1, (name, colon))
        self.assertAlmostEqual(colon[1], name[1], delta=1)
        self.assertGreater(name[0], box[2])
        # The text wraps under itself, not under the box.
        self.assertGreater(last[1], name[1] + 5, "the line did not wrap")
        self.assertGreaterEqual(last[0], name[0] - 1)

        # What follows an item's text, a sub-task or a further paragraph, stands under
        # that text, not under the box as if it were the next item.
        self.meeting(transcript(3) + "\n\n## Задачи\n\n- [ ] Родитель\n  - [ ] Подзадача\n"
                     "- [ ] Свободный\n\n  Второй абзац свободного.\n")
        self.open("Задачи")
        w.wait_js("document.querySelectorAll('[data-view] input[type=checkbox]').length === 3")
        parent, child, free, paragraph = w.js("""
            const [parent, child, free] = document.querySelectorAll('[data-view] li.task');
            const left = (e) => e.getBoundingClientRect().left;
            return [left(parent.querySelector('.task-text')), left(child.querySelector('input')),
                    left(free.querySelector('.task-text')), left(free.querySelector(':scope > p + p'))];""")
        w.screenshot("answer-task-blocks")
        self.assertAlmostEqual(child, parent, delta=1)
        self.assertAlmostEqual(paragraph, free, delta=1)


if __name__ == "__main__":
    unittest.main()
