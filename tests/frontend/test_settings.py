"""The settings page in the real window against the real core: the OpenRouter
key kept in a Secret Service of the test's own session bus and checked against
the fake OpenRouter server, and the meetings folder moved with the native picker."""

import os
import shutil
import subprocess
import unittest

from page_case import PageCase
from dazo_window import FakeOpenRouter, SecretService

FAKE = os.environ.get("DAZO_FAKE_OPENROUTER", "")

GOOD_KEY = "sk-or-v1-0123456789abcdef-good"
KEY_INFO = {"data": {"label": "test", "usage": 1.234, "limit_remaining": 4.5, "is_free_tier": False}}
# The first key check refuses the key; every later one accepts it.
SCRIPT = {"routes": [{"path": "/api/v1/key", "replies": [
    {"when": {"n": [1, 1]}, "status": 401, "json": {"error": {"code": 401, "message": "No auth"}}},
    {"json": KEY_INFO}]}]}


@unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
class SettingsTest(PageCase):
    @classmethod
    def start_services(cls, stack):
        cls.secrets = stack.enter_context(SecretService())
        fake = stack.enter_context(FakeOpenRouter(FAKE, SCRIPT))
        return {"env": cls.secrets.env, "memory_keys": False, "openrouter_url": fake.url}

    def status(self, name):
        return self.w.wait_js(f"(l => !l.hidden && [l.className, l.textContent])"
                              f"(document.querySelector('[data-{name}-status]'))")

    def open_settings(self):
        self.js("location.hash = '#/'")
        self.w.wait_js("!!document.querySelector('#app .home')")
        self.js("location.hash = '#/settings'")
        self.w.wait_js("!!document.querySelector('[data-key-box]')")

    def stored_key(self):
        return self.secrets.lookup("service", "org.zandrik.dazo", "username", "openrouter")

    def test_key_refused_then_stored_checked_and_deleted(self):
        self.open_settings()
        field = self.w.driver.find_element("css selector", "#or-key")
        field.send_keys("sk-or-v1-refused-key")
        self.click("[data-key-form] [type=submit]")
        state, text = self.status("key")
        self.assertEqual(state, "error")
        self.assertTrue(text, "the refusal has a text")
        self.assertTrue(self.js("return !!document.querySelector('[data-key-form]');"))
        self.assertIsNone(self.stored_key())

        field.clear()
        field.send_keys("  " + GOOD_KEY + " ")
        self.click("[data-key-form] [type=submit]")
        self.w.wait_js("!!document.querySelector('[data-check-key]')", timeout=15)
        self.assertEqual(self.status("key"),
                         ["ok", "Ключ работает · остаток лимита $4.50 · потрачено $1.23"])
        self.assertEqual(self.js("return document.querySelector('[data-key-box] code').textContent;"),
                         "sk-or-v1…good")
        self.assertNotIn(GOOD_KEY, self.js("return document.documentElement.outerHTML;"))
        self.assertEqual(self.stored_key(), GOOD_KEY)
        self.w.screenshot("settings")

        self.js("document.querySelector('[data-key-status]').hidden = true;")
        self.click("[data-check-key]")
        self.assertEqual(self.status("key")[0], "ok")

        # No to the question keeps the key; yes deletes it from the keyring.
        self.click("[data-delete-key]")
        self.assertEqual(self.w.answer_question(False), "Удалить ключ OpenRouter с этого компьютера?")
        self.assertTrue(self.js("return !!document.querySelector('[data-check-key]');"))
        self.assertEqual(self.stored_key(), GOOD_KEY)
        self.click("[data-delete-key]")
        self.w.answer_question(True)
        self.w.wait_js("!!document.querySelector('[data-key-form]')")
        self.assertIsNone(self.stored_key())

    def test_models_are_saved(self):
        self.open_settings()
        self.js("document.querySelector('#m-stt').value = 'openai/whisper-large-v3-turbo';"
                "document.querySelector('#lang').value = '';")
        self.click("details.advanced > summary")
        field = self.w.driver.find_element("css selector", "#m-ai")
        field.clear()
        field.send_keys("some/model")
        self.click("[data-settings] [type=submit]")
        self.assertEqual(self.status("settings"), ["ok", "Сохранено"])
        settings = self.w.invoke("get_settings")["settings"]
        self.assertEqual((settings["stt_model"], settings["language"], settings["ai_model"]),
                         ("openai/whisper-large-v3-turbo", "", "some/model"))

    def test_the_meetings_folder_moves_and_the_list_follows(self):
        tone = os.path.join(self.w.home, "tone.wav")
        subprocess.run(["sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", tone,
                        "synth", "2", "sine", "440"], check=True)
        meeting = self.w.invoke("add_audio", {"path": tone})
        target = os.path.join(self.w.home, "moved")
        os.makedirs(target)
        self.open_settings()
        self.click("[data-pick-folder]")
        self.w.wait_dialog()
        self.w.choose_folder_in_dialog("moved")
        self.assertEqual(self.status("storage"), ["ok", "Папка изменена, записи перенесены"])
        self.assertEqual(self.js("return document.querySelector('[data-storage]').textContent;"), target)
        self.assertTrue(os.path.isfile(os.path.join(target, meeting["id"], "meeting.json")))
        self.assertFalse(os.path.exists(os.path.join(self.w.meetings_dir, meeting["id"])))
        self.js("document.querySelector('[data-storage]').scrollIntoView({block: 'center'});")
        self.w.screenshot("settings-folder-moved")

        self.js("location.hash = '#/'")
        self.w.wait_js(f"[...document.querySelectorAll('#app .record')]"
                       f".some(r => r.getAttribute('href') === '#/m/{meeting['id']}')")

        self.open_settings()
        self.click("[data-default-folder]")
        self.assertEqual(self.status("storage")[0], "ok")
        self.w.wait_js("!document.querySelector('[data-default-folder]')")
        self.assertTrue(os.path.isfile(os.path.join(self.w.meetings_dir, meeting["id"], "meeting.json")))
        self.w.invoke("delete_meeting", {"id": meeting["id"]})


if __name__ == "__main__":
    unittest.main()
