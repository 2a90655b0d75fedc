"""The meeting page in the real window against the real core and the fake
OpenRouter server: one journey from an imported recording of generated speech
through its live transcription, the result tabs and their actions, to playing
from a transcript row and deleting the meeting."""

import os
import subprocess
import time
import unittest

from page_case import PageCase
from dazo_window import KEY_ROUTE

# Three pieces of speech between long pauses, the middle one twice as long as the
# others: the fake server answers it last, so the lines before it show first.
PIECES = [
    ["Сегодня мы обсуждаем план работ на следующий квартал и распределяем задачи между командами."],
    ["Второй вопрос касается бюджета, найма новых сотрудников и закупки оборудования.",
     "В конце встречи договорились созвониться через неделю и проверить все сроки."],
    ["Спасибо всем, до встречи на следующей неделе."],
]
TASKS = ["- [ ] Позвонить клиенту\n", "- [ ] Отправить счёт\n"]
SUMMARY = [f"Часть {i}. " for i in range(40)]


def speech(folder):
    """The pieces one after another at 44.1 kHz: 1.5 s between pieces, 0.3 s
    between the sentences of one piece."""
    parts = []
    for number, piece in enumerate(PIECES):
        for sentence_number, sentence in enumerate(piece):
            part = os.path.join(folder, f"part{number}-{sentence_number}.wav")
            subprocess.run(["espeak-ng", "-v", "ru", "-w", part, sentence], check=True)
            padded = part + ".pad.wav"
            pause = "1.5" if sentence_number == len(piece) - 1 else "0.3"
            subprocess.run(["sox", "-D", part, padded, "pad", "0", pause], check=True)
            parts.append(padded)
    out = os.path.join(folder, "Планёрка.wav")
    subprocess.run(["sox", "-D", "-V1", *parts, out, "vol", "0.8", "rate", "44100"], check=True)
    return out


SCRIPT = {"routes": [
    KEY_ROUTE,
    {"path": "/api/v1/audio/transcriptions", "replies": [
        {"when": {"audio_ms_min": 8000}, "delay_ms": 1500,
         "segments": [{"text": "Фраза {n} из записи.", "start": 0.2, "end": 2.0}]},
        {"delay_ms": 100, "segments": [{"text": "Фраза {n} из записи.", "start": 0.2, "end": 2.0}]}]},
    {"path": "/api/v1/chat/completions", "replies": [
        {"when": {"n": [1, 1]}, "stream": TASKS, "gap_ms": 20},
        {"when": {"n": [2, 2]}, "stream": SUMMARY, "gap_ms": 60},
        {"send": "stall"}]},
]}


class MeetingJourneyTest(PageCase):
    @classmethod
    def start_services(cls, stack):
        return cls.with_fake_openrouter(stack, SCRIPT, "dazo-meeting-")

    def texts(self, selector):
        return self.js("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", selector)

    def note(self):
        return self.w.invoke("get_meeting", {"id": self.id})["note"]

    def wait_note(self, predicate, timeout=10):
        deadline = time.monotonic() + timeout
        while not predicate(note := self.note()):
            if time.monotonic() > deadline:
                self.fail("the note on disk never changed as expected:\n" + note)
            time.sleep(0.05)
        return note

    def toast(self, text, timeout=10):
        self.w.wait_js(f"document.getElementById('toast').textContent === {text!r} && "
                       "!document.getElementById('toast').hidden", timeout)
        self.js("document.getElementById('toast').hidden = true;")

    def answer_question(self, yes, keys=None):
        self.w.question_window()
        self.w.screenshot("meeting-question")
        return self.w.answer_question(yes, keys=keys)

    def painted_in(self, shot, selector):
        """The pixels of the screenshot inside the element that are not the page's background."""
        x, y, width, height = (round(v) for v in self.js(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.left, r.top, r.width, r.height];", selector))
        pixels = subprocess.run(["convert", shot, "-crop", f"{width}x{height}+{x}+{y}", "txt:-"],
                                check=True, capture_output=True, text=True).stdout.splitlines()[1:]
        return sum(1 for line in pixels if "#F4F4F2" not in line.upper())

    def tab(self, name):
        self.click(f'.tab[data-tab="{name}"]')
        self.w.wait_js(f"document.querySelector('.tab.is-active')?.dataset.tab === {name!r}")

    def test_journey(self):
        w = self.w
        w.wait_ready()
        w.invoke("set_openrouter_key", {"key": "sk-test"})
        self.id = w.invoke("add_audio", {"path": speech(self.tmp)})["id"]
        w.js("location.hash = arguments[0];", "#/m/" + self.id)
        w.wait_js("!!document.querySelector('[data-transcribe]')")
        self.assertEqual(self.js("return document.querySelector('.card h2').textContent;"), "Расшифруй запись")

        # The live lines arrive one chunk at a time, in the recording's order.
        self.click("[data-transcribe]")
        w.wait_js("!!document.querySelector('[data-live]')")
        seen, bars = [], []
        while not self.js("return !!document.querySelector('.result');"):
            rows = self.js("return [...document.querySelectorAll('[data-live] [data-row-ms]')]"
                           ".map(r => Number(r.dataset.rowMs));")
            if rows and rows != (seen[-1] if seen else None):
                seen.append(rows)
                if len(seen) == 1:
                    w.screenshot("meeting-transcribing")
            # The bar inside the progress track: [its width, its height, the track's width].
            bar = self.js("const bar = document.querySelector('.live .progress > *');"
                          "if (!bar) return null; const box = bar.getBoundingClientRect();"
                          "return [box.width, box.height, bar.parentElement.getBoundingClientRect().width];")
            if bar:
                bars.append(bar)
                if bar[0] > 0.3 * bar[2] and not any(b[0] > 0.3 * b[2] for b in bars[:-1]):
                    w.screenshot("meeting-progress")
            time.sleep(0.05)
        # The progress bar fills its track's height and grows across it.
        self.assertTrue(bars, "no progress bar was seen")
        self.assertEqual({height for _, height, _ in bars}, {6})
        self.assertGreater(max(width / track for width, _, track in bars), 0.3, bars[-5:])
        # The page may turn to the result before the last live lines are polled: compare
        # what the live panel showed with the finished transcript instead.
        final = self.js("return [...document.querySelectorAll('[data-view] [data-row-ms]')]"
                        ".map(r => Number(r.dataset.rowMs));")
        self.assertTrue(seen, "no live line was shown")
        self.assertLess(len(seen[0]), len(final), "the lines came all at once")
        self.assertEqual(final, sorted(final))
        for earlier in seen:
            self.assertEqual(earlier, final[:len(earlier)])

        # The result tabs.
        self.assertEqual(self.texts(".tab"), ["Расшифровка", "Конспект", "Задачи", "Ревью", "+ Свой запрос"])
        for text in self.texts("[data-view] [data-row-ms] .tr-text p"):
            self.assertRegex(text, r"^Фраза \d+ из записи\.$")
        label = self.texts("[data-speaker]")[0]

        # Rename a speaker in place.
        self.click(f'[data-speaker="{label}"]')
        field = w.driver.find_element("css selector", ".tr-who-input")
        field.send_keys("\ue009a")  # select all
        field.send_keys("Анна\ue007")
        self.toast(f"«{label}» теперь «Анна» — реплик: {self.note().count('Анна:**')}")
        self.assertIn(" Анна:**", self.note())
        self.assertNotIn(f" {label}:**", self.note())

        # Regroup into two speakers after the question.
        w.wait_js("!!document.querySelector('[data-speakers]')")
        self.js("setTimeout(() => { const pick = document.querySelector('[data-speakers]');"
                " pick.value = '2'; pick.dispatchEvent(new Event('change')); }, 0);")
        self.assertEqual(self.answer_question(True),
                         "Разделить расшифровку на 2 говорящих? Правки и переименования в расшифровке заменятся.")
        self.toast("Говорящих: 2", timeout=20)
        self.assertNotIn("Анна", self.note())
        self.assertEqual(len(set(self.texts("[data-speaker]"))), 2)

        # The task list written by the AI; two ticks one right after the other.
        self.tab("Задачи")
        self.click('[data-make="Задачи"]')
        w.wait_js("document.querySelectorAll('[data-view] input[type=checkbox]').length === 2", 15)
        w.js("const boxes = document.querySelectorAll('[data-view] input[type=checkbox]');"
             "boxes[0].click(); boxes[1].click();")
        self.wait_note(lambda n: "- [x] Позвонить клиенту" in n and "- [x] Отправить счёт" in n)
        time.sleep(0.3)
        self.assertIn("- [x] Позвонить клиенту\n- [x] Отправить счёт", self.note())

        # Edit the section and save it.
        self.click("[data-edit]")
        editor = w.driver.find_element("css selector", "[data-editor]")
        editor.send_keys("\ue010", "\ue007", "- [ ] Забронировать зал")
        self.click("[data-edit-save]")
        self.wait_note(lambda n: "- [x] Отправить счёт\n- [ ] Забронировать зал" in n)
        w.wait_js("document.querySelectorAll('[data-view] input[type=checkbox]').length === 3")
        # The player's wave is still drawn after the page's renderings (a loaded machine
        # may show the frame before the wave's repaint: a few shots are allowed).
        painted = 0
        for _ in range(10):
            painted = self.painted_in(w.screenshot("meeting-tasks"), "[data-pl-wave]")
            if painted > 200:
                break
            time.sleep(0.3)
        self.assertGreater(painted, 200)

        # The summary streams in piece by piece.
        self.tab("Конспект")
        self.click('[data-make="Конспект"]')
        lengths = set()
        while not self.js("return !!document.querySelector('[data-view]');"):
            length = self.js("return document.querySelector('[data-answer]')?.textContent.length ?? -1;")
            if length > 30 and not lengths:
                w.screenshot("meeting-answer")
            if length > 30:
                lengths.add(length)
            time.sleep(0.03)
        self.assertGreaterEqual(len(lengths), 2, lengths)
        self.assertEqual(self.js("return document.querySelector('[data-view] .md').textContent.trim();"),
                         "".join(SUMMARY).strip())
        self.assertIn("## Конспект\n\n" + "".join(SUMMARY).strip(), self.note())

        # A request of one's own, cancelled while it runs: no error, nothing written.
        self.tab("+ Свой запрос")
        before = self.note()
        field = w.driver.find_element("css selector", "[data-ask] input")
        field.send_keys("какие риски прозвучали")
        self.click("[data-ask] button[type=submit]")
        w.wait_js("!!document.querySelector('[data-answer]')")
        self.click(".pane-tools [data-cancel]")
        w.wait_js("!document.querySelector('[data-answer]')", 15)
        self.assertEqual(self.js("return document.querySelectorAll('.pane .error').length;"), 0)
        self.assertEqual(self.note(), before)

        # Play from a transcript row: the player moves there and marks the row.
        self.tab("Расшифровка")
        w.wait_js("!!document.querySelector('.player')", 15)
        rows = w.driver.find_elements("css selector", "[data-view] .tr-row [data-seek-ms]")
        start = int(rows[-1].get_attribute("data-seek-ms"))
        # Through the page's click helper: the row is scrolled clear of the sticky player first.
        self.click(f'[data-view] .tr-row [data-seek-ms="{start}"]')
        w.wait_js("document.querySelector('[data-view] .tr-row.is-playing')?.dataset.rowMs === "
                  f"'{start}'", 10)
        shown = self.js("return document.querySelector('[data-pl-time]').textContent;")
        position = shown.split(" / ")[0]
        h, m, s = (int(x) for x in position.split(":"))
        self.assertGreaterEqual((h * 3600 + m * 60 + s) * 1000, start - 1000)
        self.assertEqual(self.js("return document.querySelector('[data-pl-play]').getAttribute('aria-label');"),
                         "Пауза")
        self.click("[data-pl-play]")
        self.js("document.getElementById('toast').hidden = true; document.querySelector('#app').scrollTop = 0;")
        w.screenshot("meeting-result")

        # Delete: no keeps it, and so does a bare Enter; yes removes it and goes home.
        title = self.js("return document.querySelector('[data-title]').value;")
        self.click("[data-delete]")
        self.answer_question(False, keys=("Return",))
        time.sleep(0.3)
        self.assertIn(self.id, [m["id"] for m in w.invoke("list_meetings")])
        self.click("[data-delete]")
        self.assertEqual(self.answer_question(False),
                         f"Удалить «{title}» вместе со звуком и результатами? Это не отменить.")
        time.sleep(0.3)
        self.assertEqual(self.js("return location.hash;"), "#/m/" + self.id)
        self.click("[data-delete]")
        self.answer_question(True)
        w.wait_js("location.hash === '#/'", 10)
        self.assertNotIn(self.id, [m["id"] for m in w.invoke("list_meetings")])


if __name__ == "__main__":
    unittest.main()
