"""A recording in the real window against the real core, on a PulseAudio server
of the test's own: the audio check, then levels, pause and resume, a marker
with its text, the stop with its transcription against the fake OpenRouter
server, and playing the result from a transcript line."""

import os
import subprocess
import tempfile
import time
import unittest

from page_case import PageCase
from dazo_window import KEY_ROUTE, FakeOpenRouter, PulseServer

FAKE = os.environ.get("DAZO_FAKE_OPENROUTER", "")
SCRIPT = {"routes": [KEY_ROUTE, {"path": "/api/v1/audio/transcriptions", "replies": [
    {"segments": [{"text": "Фраза {n} записи.", "start": 0.1, "end": 1.2}]}]}]}


def speech(folder, name, voice, sentence, times=8):
    """The sentence spoken again and again with a second between, for a minute or so."""
    part = os.path.join(folder, name + "-part.wav")
    subprocess.run(["espeak-ng", "-v", voice, "-w", part, sentence], check=True)
    padded = os.path.join(folder, name + "-padded.wav")
    subprocess.run(["sox", "-D", part, padded, "pad", "0", "1"], check=True)
    out = os.path.join(folder, name + ".wav")
    subprocess.run(["sox", "-D", *([padded] * times), out], check=True)
    return out


class RecordingTest(PageCase):
    @classmethod
    def start_services(cls, stack):
        cls.tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="dazo-recording-"))
        cls.pulse = stack.enter_context(PulseServer())
        fake = stack.enter_context(FakeOpenRouter(FAKE, SCRIPT))
        return {"env": cls.pulse.env, "openrouter_url": fake.url}

    def source(self, key):
        return self.text(f'[data-src="{key}"] [data-src-state]')

    def accent_pixels(self):
        # Bars are drawn in the accent colour; the empty wave has only its midline.
        return self.js(
            "const c = document.querySelector('[data-wave]');"
            "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "let n = 0; for (let i = 0; i < d.length; i += 4) if (d[i] > 140 && d[i + 1] < 110) n++;"
            "return n;")

    def test_check_record_pause_mark_stop_transcribe_and_play(self):
        self.w.invoke("set_openrouter_key", {"key": "sk-or-v1-recording-test-key"})
        mic = speech(self.tmp, "mic", "ru", "Проверяем микрофон, раз, два, три.")
        speakers = speech(self.tmp, "speakers", "ru+f3", "Собеседники говорят о планах на неделю.")
        # Leaving the page ends the check: the microphone is not kept open.
        self.w.listen("dazo://recorder")
        self.js("location.hash = '#/new'")
        self.w.wait_js("(window.__dazoEvents['dazo://recorder'] || []).length > 0", timeout=10)
        self.js("location.hash = '#/'")
        self.w.wait_js("!!document.querySelector('#app .home')")
        deadline = time.monotonic() + 5
        while True:
            heard = len(self.w.events("dazo://recorder"))
            time.sleep(0.6)
            if len(self.w.events("dazo://recorder")) == heard:
                break
            self.assertLess(time.monotonic(), deadline, "the check still sends levels")

        self.js("location.hash = '#/new'")
        self.w.wait_js("!!document.querySelector('[data-check-row=\"others\"]')")
        self.pulse.play(mic, "mic")
        self.pulse.play(speakers, "speakers")
        for key in ("me", "others"):
            self.w.wait_js(f"document.querySelector('[data-check-row=\"{key}\"]').classList.contains('is-ok')")
        self.assertEqual(self.js("return document.querySelectorAll('.check-row.is-error').length;"), 0)
        time.sleep(0.5)  # the meters' transition
        self.w.screenshot("new-recording")

        self.click("[data-start]")
        meeting_id = self.w.wait_js(
            "location.hash.startsWith('#/m/') && decodeURIComponent(location.hash.slice(4))", timeout=15)
        # The page of the meeting being recorded shows its live panel.
        self.w.wait_js("!!document.querySelector('[data-rec]')")
        self.assertEqual(self.w.invoke("recorder_status")["meeting_id"], meeting_id)
        self.w.wait_js("document.querySelector('[data-timer]').textContent !== '00:00:00'", timeout=10)
        for key in ("me", "others"):
            self.w.wait_js(f"document.querySelector('[data-src=\"{key}\"] [data-src-state]').textContent === 'слышно'")
        self.w.wait_js("document.querySelector('[data-size]').textContent === 'меньше 1 МБ'")
        self.assertGreater(self.accent_pixels(), 0)
        self.assertEqual(self.text(".rec-badge"), "Идёт запись")
        self.w.wait_js("document.querySelector('[data-timer]').textContent >= '00:00:03'", timeout=10)
        self.w.screenshot("meeting-recording")

        # The home page shows the same live panel while the recording runs.
        self.js("location.hash = '#/'")
        self.w.wait_js("!!document.querySelector('#app .hero.is-live [data-rec]')")
        shown = self.text("[data-timer]")
        self.w.wait_js(f"document.querySelector('[data-timer]').textContent > {shown!r}", timeout=5)
        self.w.screenshot("home-recording")
        self.js("location.hash = arguments[0];", "#/m/" + meeting_id)
        self.w.wait_js("!!document.querySelector('.card [data-rec]')")

        self.click("[data-rec-pause]")
        self.w.wait_js("document.querySelector('.rec-badge').textContent === 'Пауза'")
        self.assertEqual(self.text("[data-rec-pause]"), "Продолжить")
        self.w.wait_js("document.querySelector('[data-src=\"me\"] [data-src-state]').textContent === 'пауза'")
        self.assertTrue(self.w.invoke("recorder_status")["paused"])
        held = self.text("[data-timer]")
        time.sleep(1.2)
        self.assertEqual(self.text("[data-timer]"), held)
        self.w.screenshot("meeting-recording-paused")
        self.click("[data-rec-pause]")
        self.w.wait_js("document.querySelector('.rec-badge').textContent === 'Идёт запись'")
        self.w.wait_js(f"document.querySelector('[data-timer]').textContent !== {held!r}", timeout=5)
        self.assertFalse(self.w.invoke("recorder_status")["paused"])

        self.click("[data-rec-mark]")
        self.w.wait_js("document.querySelectorAll('.rec-marks li').length === 1")
        self.assertRegex(self.text("#toast"), r"^Отмечено: 00:0\d:\d\d$")
        self.w.wait_js("document.activeElement && document.activeElement.matches('[data-mark-text]')")
        self.w.driver.switch_to.active_element.send_keys("важный момент\ue007")

        def stored_markers():
            return self.w.invoke("get_meeting", {"id": meeting_id})["meeting"]["markers"]
        deadline = time.monotonic() + 5
        while stored_markers()[0]["text"] != "важный момент" and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual([m["text"] for m in stored_markers()], ["важный момент"])
        self.w.screenshot("meeting-recording-marker")

        # Stopped with its transcription: the page of the meeting shows the result,
        # and a transcript line plays the recording from its time.
        self.click("[data-rec-stop-transcribe]")
        self.w.wait_js("!document.querySelector('[data-rec]')", timeout=15)
        self.assertIsNone(self.w.invoke("recorder_status"))
        meeting = self.w.invoke("get_meeting", {"id": meeting_id})["meeting"]
        self.assertFalse(meeting["recording"])
        self.assertEqual(sorted(track["file"] for track in meeting["audio"]), ["me.wav", "others.wav"])
        self.assertTrue(all(track["duration_ms"] > 1000 for track in meeting["audio"]), meeting["audio"])
        self.assertEqual(self.js("return location.hash;"), "#/m/" + meeting_id)
        self.w.wait_js("document.querySelectorAll('[data-view] .tr-row [data-seek-ms]').length > 1", timeout=30)
        self.w.wait_js("!!document.querySelector('.player')", timeout=15)
        speakers_shown = self.js("return [...document.querySelectorAll('[data-view] .tr-row:not(.tr-mark)')]"
                                 ".map(r => r.querySelector('.tr-who').textContent);")
        self.assertIn("Я", speakers_shown)
        # The marker's line carries its text and a time inside the recording: playing
        # from it moves the player there and marks the line.
        self.assertIn("важный момент", self.js("return document.querySelector('[data-view] .tr-mark').textContent;"))
        start = int(self.js("return document.querySelector('[data-view] .tr-mark [data-seek-ms]').dataset.seekMs;"))
        self.assertGreater(start, 0)
        # The marked row follows the playing audio: the marker's line, or a later one
        # once playback has moved past the next line's start. A click that lands while
        # the finished transcription redraws the pane is lost, so it is given again.
        for attempt in range(3):
            self.click("[data-view] .tr-mark [data-seek-ms]")
            try:
                self.w.wait_js("Number(document.querySelector('[data-view] .tr-row.is-playing')?.dataset.rowMs)"
                               f" >= {start}", timeout=8)
                break
            except TimeoutError:
                if attempt == 2:
                    state = self.js("return {toast: document.getElementById('toast').textContent,"
                                    " time: document.querySelector('[data-pl-time]')?.textContent};")
                    self.fail(f"no row marked: {state}")
        self.click("[data-pl-play]")
        self.w.screenshot("meeting-recorded")


class NoSoundTest(PageCase):
    """No sound server: both sources fail in the check, and a start is refused."""

    @classmethod
    def start_services(cls, stack):
        return {"env": {"PULSE_SERVER": "unix:/nonexistent/native"}}

    def test_failed_sources_show_their_help_and_the_start_is_refused(self):
        self.js("location.hash = '#/new'")
        self.w.wait_js("document.querySelectorAll('.check-row.is-error').length === 2", timeout=15)
        self.assertEqual(self.text('[data-check-row="me"] [data-check-state]'), "не пишется")
        self.assertTrue(self.js("return !!document.querySelector('[data-check-row=\"me\"] .perm-help [data-open-privacy]');"))
        self.assertTrue(self.text('[data-check-row="me"] .perm-raw'))
        self.assertIsNone(self.js("return document.querySelector('[data-check-row=\"others\"] .perm-help');"))
        self.w.screenshot("new-recording-no-sound")
        self.click("[data-start]")
        self.w.wait_js("!document.getElementById('toast').hidden && "
                       "document.getElementById('toast').className === 'toast is-error'", timeout=10)
        self.w.wait_js("!document.querySelector('[data-start]').disabled")
        self.assertEqual(self.text("[data-start]"), "Начать запись")
        self.assertEqual(self.js("return location.hash;"), "#/new")
        self.assertIsNone(self.w.invoke("recorder_status"))
        self.assertEqual(self.w.invoke("list_meetings"), [])


if __name__ == "__main__":
    unittest.main()
