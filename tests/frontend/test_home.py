"""The page in the real window against the real core: the home page, the drawer,
routes and crumbs, file drops, and the page outside the application."""

import functools
import http.server
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "window"))
from dazo_window import DazoWindow, private_display  # noqa: E402

PROGRAM = os.environ.get("DAZO_PROGRAM", "")
SCREENS = os.environ.get("DAZO_SCREENS", "screens")
PAGE = os.environ.get("DAZO_PAGE", "")
WEBDRIVER = "/usr/bin/WebKitWebDriver"
BROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def tone(path, seconds, frequency):
    subprocess.run(["sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", path,
                    "synth", str(seconds), "sine", str(frequency)], check=True)
    return path


class HomeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="dazo-home-")
        cls.window = DazoWindow(PROGRAM, SCREENS).start()
        cls.window.wait_ready()
        cls.meetings = []
        for number, title in enumerate(["Первая встреча", "Вторая встреча", "Третья встреча"]):
            path = tone(os.path.join(cls.tmp.name, f"tone{number}.wav"), 2 + number, 300 + 100 * number)
            meeting = cls.window.invoke("add_audio", {"path": path})
            cls.meetings.append(cls.window.invoke("rename_meeting", {"id": meeting["id"], "title": title}))
        cls.window.driver.refresh()
        cls.window.wait_ready()
        cls.window.wait_js("document.querySelectorAll('#app .record').length === 3")

    @classmethod
    def tearDownClass(cls):
        cls.window.stop()
        cls.tmp.cleanup()

    def js(self, script, *args):
        return self.window.js(script, *args)

    def go(self, fragment):
        self.js("location.hash = arguments[0];", fragment)

    def home(self):
        self.go("#/")
        self.window.wait_js("location.hash === '#/' && !!document.querySelector('#app .home .record')")

    def drawer_open(self):
        return self.js("return document.querySelector('.drawer').open;")

    def open_drawer(self):
        if not self.drawer_open():
            self.window.driver.find_element("css selector", ".hdr-burger").click()
        # Clicks land where things are only once the slide-in has ended.
        self.window.wait_js("document.querySelector('.drawer').open && "
                            "!document.querySelector('.drawer').classList.contains('is-closing') && "
                            "document.getElementById('drawer').getAnimations().length === 0 && "
                            "document.getElementById('drawer').getBoundingClientRect().left === 0")

    def close_drawer_with_escape(self):
        self.window.driver.switch_to.active_element.send_keys("\ue00c")
        self.window.wait_js("!document.querySelector('.drawer').open", timeout=3)

    def test_home_lists_meetings_newest_first(self):
        self.home()
        rows = self.js("return [...document.querySelectorAll('#app .record')].map(r => ["
                       "r.getAttribute('href'), r.querySelector('.record-title').textContent,"
                       "r.querySelector('.status').textContent, r.querySelector('.record-meta').textContent]);")
        expected = list(reversed(self.meetings))
        self.assertEqual([row[0] for row in rows], ["#/m/" + m["id"] for m in expected])
        self.assertEqual([row[1] for row in rows], [m["title"] for m in expected])
        self.assertEqual({row[2] for row in rows}, {"Не расшифровано"})
        self.assertTrue(all(row[3].endswith("меньше минуты") for row in rows), rows)
        self.assertEqual(self.js("return document.querySelector('#app .notice').textContent;"),
                         "Чтобы расшифровывать записи, подключи ИИ — это минута.")
        # A toast left by an earlier test would cover the list.
        self.js("document.getElementById('toast').hidden = true;")
        self.window.screenshot("home")

    def test_home_filter(self):
        self.home()
        field = self.window.driver.find_element("css selector", "[data-filter]")
        field.send_keys("втор")
        visible = "return [...document.querySelectorAll('#app .record')].filter(r => !r.hidden).length;"
        self.assertEqual(self.js(visible), 1)
        field.send_keys("zzz")
        self.assertEqual(self.js(visible), 0)
        self.assertFalse(self.js("return document.querySelector('[data-nothing]').hidden;"))
        field.clear()
        self.js("document.querySelector('[data-filter]').dispatchEvent(new Event('input'));")
        self.assertEqual(self.js(visible), 3)

    def test_drawer_lists_filters_and_closes(self):
        self.home()
        self.open_drawer()
        rows = self.js("return [...document.querySelectorAll('[data-rec-row]')].map(r => r.textContent);")
        self.assertEqual(rows, [m["title"] for m in reversed(self.meetings)])
        self.window.driver.find_element("css selector", "[data-rec-search]").click()
        field = self.window.driver.find_element("css selector", "[data-rec-filter]")
        self.assertFalse(self.js("return document.querySelector('[data-rec-filter]').hidden;"))
        field.send_keys("перв")
        shown = self.js("return [...document.querySelectorAll('[data-rec-row]')].filter(r => !r.hidden)"
                        ".map(r => r.textContent);")
        self.assertEqual(shown, ["Первая встреча"])
        self.window.screenshot("drawer")
        self.close_drawer_with_escape()
        # The burger opens it again with the filter still applied; the backdrop closes it.
        self.open_drawer()
        self.window.driver.execute_script("document.elementFromPoint(900, 400).click();")
        self.window.wait_js("!document.querySelector('.drawer').open", timeout=3)

    def test_routes_and_crumbs(self):
        crumbs = "return document.getElementById('crumbs').textContent;"
        current = ("return [...document.querySelectorAll('#drawer [aria-current=\"page\"]')]"
                   ".map(e => e.textContent);")
        cases = [
            ("#/settings", "Zandrik Dazo/Настройки", ["Настройки"]),
            ("#/new", "Zandrik Dazo/Новая запись", ["Записать встречу"]),
            ("#/m/" + self.meetings[0]["id"], "Zandrik Dazo/" + self.meetings[0]["title"],
             [self.meetings[0]["title"]]),
            ("#/m/" + self.meetings[1]["id"] + "/Задачи", "Zandrik Dazo/" + self.meetings[1]["title"],
             [self.meetings[1]["title"]]),
            ("#/nowhere", "Zandrik Dazo", []),
            ("#/", "Zandrik Dazo", ["Главная"]),
        ]
        for fragment, crumb_text, marked in cases:
            with self.subTest(fragment=fragment):
                self.go(fragment)
                self.window.wait_js(f"document.getElementById('crumbs').textContent === {crumb_text!r}")
                self.window.wait_js(f"JSON.stringify([...document.querySelectorAll('#drawer [aria-current=\"page\"]')]"
                                    f".map(e => e.textContent)) === {str(marked).replace(chr(39), chr(34))!r}")
                self.assertEqual(self.js(crumbs), crumb_text)
                self.assertEqual(self.js(current), marked)
                home = self.js("return !!document.querySelector('#app > .home');")
                self.assertEqual(home, fragment in ("#/nowhere", "#/"))

    def test_long_titles_end_in_an_ellipsis_on_one_line(self):
        path = tone(os.path.join(self.tmp.name, "long.wav"), 1, 500)
        title = "Очень длинное название встречи, " * 8 + "конец"
        meeting = self.window.invoke("add_audio", {"path": path})
        self.window.invoke("rename_meeting", {"id": meeting["id"], "title": title})
        # One line, cut: wider inside than shown, and no taller than one line.
        cut = ("const e = document.querySelector(arguments[0]); const s = getComputedStyle(e);"
               "return [e.scrollWidth > e.clientWidth, s.textOverflow,"
               " e.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)"
               " <= parseFloat(s.lineHeight) * 1.2];")
        try:
            self.window.driver.set_window_size(760, 520)
            self.go("#/settings")
            self.home()
            self.window.wait_js("document.querySelectorAll('#app .record').length === 4")
            self.assertEqual(self.js(cut, f"#app .record[href='#/m/{meeting['id']}'] .record-title"),
                             [True, "ellipsis", True])
            self.open_drawer()
            self.assertEqual(self.js(cut, f"[data-rec-row][href='#/m/{meeting['id']}'] .mn-label"),
                             [True, "ellipsis", True])
            self.close_drawer_with_escape()
            self.go("#/m/" + meeting["id"])
            self.window.wait_js("!!document.querySelector('#crumbs .hdr-slash')")
            self.assertEqual(self.js(cut, "#crumbs span.hdr-crumb-strong"), [True, "ellipsis", True])
            # The program's name beside it keeps its one line.
            self.assertEqual(self.js(cut, "#crumbs a.hdr-crumb")[1:], ["clip", True])
        finally:
            self.window.invoke("delete_meeting", {"id": meeting["id"]})
            self.window.driver.set_window_size(1100, 760)

    def test_dropped_audio_is_imported_and_opened(self):
        self.home()
        before = {m["id"] for m in self.window.invoke("list_meetings")}
        dropped = tone(os.path.join(self.tmp.name, "Созвон с клиентом.wav"), 1, 440)
        self.window.drop_files([dropped])
        new_id = self.window.wait_js(
            "location.hash.startsWith('#/m/') && decodeURIComponent(location.hash.slice(4))", timeout=15)
        self.assertNotIn(new_id, before)
        meeting = self.window.invoke("get_meeting", {"id": new_id})["meeting"]
        self.assertEqual([track["file"] for track in meeting["audio"]], ["Созвон с клиентом.wav"])
        self.window.invoke("delete_meeting", {"id": new_id})

    def test_dropped_file_that_is_not_audio_gets_its_toast(self):
        self.home()
        before = self.window.invoke("list_meetings")
        notes = os.path.join(self.tmp.name, "заметки.txt")
        with open(notes, "w") as f:
            f.write("не звук")
        self.window.drop_files([notes])
        self.window.wait_js("!document.getElementById('toast').hidden", timeout=10)
        self.assertEqual(self.js("return document.getElementById('toast').textContent;"),
                         "Это не аудиофайл — подойдут mp3, m4a, wav, aiff, flac, ogg")
        self.assertEqual(self.js("return document.getElementById('toast').className;"), "toast is-error")
        self.window.screenshot("home-not-audio-dropped")
        self.assertEqual(self.js("return location.hash;"), "#/")
        self.assertEqual(self.window.invoke("list_meetings"), before)


class OutsideTest(unittest.TestCase):
    """The built page opened by a plain browser of the same engine."""

    def test_page_outside_the_application_shows_its_error(self):
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options

        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=PAGE)
        handler.log_message = lambda *args: None
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        with private_display() as display, tempfile.TemporaryDirectory() as home:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display, "HOME": home,
                   "XDG_RUNTIME_DIR": home, "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"}
            port = free_port()
            driver_proc = subprocess.Popen([WEBDRIVER, f"--port={port}", "--host=127.0.0.1"], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True)
            driver = None
            try:
                options = Options()
                options.binary_location = BROWSER
                options.add_argument("--automation")
                driver = connect(webdriver, port, options)
                driver.get(f"http://127.0.0.1:{server.server_address[1]}/index.html")
                deadline = time.monotonic() + 10
                text = None
                while time.monotonic() < deadline and not text:
                    text = driver.execute_script("const e = document.querySelector('#app > p.error');"
                                                 "return e && e.textContent;")
                    time.sleep(0.05)
                self.assertEqual(text, "Zandrik Dazo запущен без ядра")
            finally:
                if driver is not None:
                    driver.quit()
                driver_proc.terminate()
                driver_proc.wait(10)
                server.shutdown()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(webdriver, port, options):
    deadline = time.monotonic() + 15
    while True:
        try:
            return webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        except Exception:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
