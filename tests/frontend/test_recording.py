"""A recording in the real window against the real core, on a PulseAudio server
of the test's own: the audio check, then levels, pause and resume, a marker
with its text, and the stop."""

import os
import subprocess
import tempfile
import time
import unittest

from page_case import PageCase
from dazo_window import PulseServer


def tone(path, seconds, frequency):
    subprocess.run(["sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", path,
                    "synth", str(seconds), "sine", str(frequency), "gain", "-12"], check=True)
    return path


class RecordingTest(PageCase):
    @classmethod
    def start_services(cls, stack):
        cls.tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="dazo-recording-"))
        cls.pulse = stack.enter_context(PulseServer())
        return {"env": cls.pulse.env}

    def source(self, key):
        return self.text(f'[data-src="{key}"] [data-src-state]')

    def accent_pixels(self):
        # Bars are drawn in the accent colour; the empty wave has only its midline.
        return self.js(
            "const c = document.querySelector('[data-wave]');"
            "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            "let n = 0; for (let i = 0; i < d.length; i += 4) if (d[i] > 140 && d[i + 1] < 110) n++;"
            "return n;")

    def test_check_then_record_with_pause_marker_and_stop(self):
        mic = tone(os.path.join(self.tmp, "mic.wav"), 60, 440)
        speakers = tone(os.path.join(self.tmp, "speakers.wav"), 60, 660)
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

        self.click("[data-rec-stop]")
        self.w.wait_js("!document.querySelector('[data-rec]')", timeout=15)
        self.assertIsNone(self.w.invoke("recorder_status"))
        meeting = self.w.invoke("get_meeting", {"id": meeting_id})["meeting"]
        self.assertFalse(meeting["recording"])
        self.assertEqual(sorted(track["file"] for track in meeting["audio"]), ["me.wav", "others.wav"])
        self.assertTrue(all(track["duration_ms"] > 1000 for track in meeting["audio"]), meeting["audio"])
        self.assertEqual(self.js("return location.hash;"), "#/m/" + meeting_id)
        self.w.screenshot("meeting-recorded")


if __name__ == "__main__":
    unittest.main()
