"""The application window itself, under a private Xvfb, driven by WebKitWebDriver."""

import contextlib
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dazo_window import (KEY_ROUTE, CommandError, DazoWindow, FakeOpenRouter,  # noqa: E402
                         _base_env, ask_to_close, private_display, run_plain, top_windows,
                         window_property)

PROGRAM = os.environ.get("DAZO_PROGRAM", "build/app/dazo")
SCREENS = os.environ.get("DAZO_SCREENS", "build/screens")
FAKE_OPENROUTER = os.environ.get("DAZO_FAKE_OPENROUTER",
                                 "build/tools/fake_openrouter/dazo-fake-openrouter")
def make_wav(path, seconds=4):
    subprocess.run(["sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", path,
                    "synth", str(seconds), "sine", "440"], check=True)


# The page has started against the core: its home view is on screen.
PAGE_STARTED = "!!document.querySelector('#app > .home')"

LOAD_AUDIO = """
const [url, seekTo, done] = arguments;
const a = document.createElement('audio');
a.preload = 'auto';
a.onloadedmetadata = () => { if (seekTo === null) done({duration: a.duration}); else a.currentTime = seekTo; };
a.onseeked = () => done({duration: a.duration, time: a.currentTime});
a.onerror = () => done({error: a.error ? a.error.code : -1});
a.src = url;
document.body.appendChild(a);
"""


class PageTest(unittest.TestCase):
    """One window for the checks that leave it as it was."""

    @classmethod
    def setUpClass(cls):
        cls.bin = tempfile.mkdtemp(prefix="dazo-opener-")
        # The shell opener is xdg-open on PATH: this one only records its arguments.
        opener = os.path.join(cls.bin, "xdg-open")
        cls.opened = os.path.join(cls.bin, "opened.txt")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a" >> "' + cls.opened + '"; done\n')
        os.chmod(opener, 0o755)
        cls.w = DazoWindow(PROGRAM, SCREENS,
                           env={"PATH": cls.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        cls.w.start()
        cls.w.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.w.stop()
        shutil.rmtree(cls.bin, ignore_errors=True)

    def test_page_loads_and_commands_round_trip(self):
        w = self.w
        self.assertEqual(w.driver.current_url, "dazo://app/index.html")
        self.assertTrue(w.wait_js(PAGE_STARTED))
        self.assertEqual(w.driver.title, "Zandrik Dazo")
        self.assertIsInstance(w.invoke("list_meetings"), list)
        self.assertIsNone(w.invoke("recorder_status"))
        view = w.invoke("get_settings")
        self.assertEqual(view["default_meetings_dir"], w.meetings_dir)
        # A failed command rejects with the core's one text, a string.
        with self.assertRaises(CommandError) as e:
            w.invoke("get_meeting", {})
        self.assertTrue(e.exception.text.startswith("invalid args `id` for command `get_meeting`: "),
                        e.exception.text)
        w.screenshot("window-test-page")

    def test_framework_commands_outside_the_grant_are_refused(self):
        for name in ("plugin:dialog|message", "plugin:dialog|save", "plugin:window|close",
                     "plugin:shell|open"):
            with self.assertRaises(CommandError) as e:
                self.w.invoke(name, {})
            self.assertEqual(e.exception.text, f"Command {name} not allowed by ACL")
        # A name that is none of the commands is not found, as sent.
        for name in ("no_such_command", "foo", "Get_Settings", "get_settings "):
            with self.assertRaises(CommandError) as e:
                self.w.invoke(name, {})
            self.assertEqual(e.exception.text, f"Command {name} not found")
        with self.assertRaises(CommandError) as e:
            self.w.invoke("plugin:event|listen", {"event": "bad name!", "handler": 1})
        self.assertIn("invalid event name", e.exception.text)

    def test_listen_and_unlisten_answer_ids(self):
        w = self.w
        first = w.listen("dazo://progress")
        second = w.listen("dazo://progress")
        self.assertIsInstance(first, int)
        self.assertNotEqual(first, second)
        self.assertIsNone(w.invoke("plugin:event|unlisten", {"event": "dazo://progress", "eventId": first}))
        self.assertIsNone(w.invoke("plugin:event|unlisten", {"event": "dazo://progress", "eventId": 999}))

    def test_the_policy_holds(self):
        w = self.w
        # An inline script added to the page does not run, nor does eval.
        self.assertIsNone(w.js(
            "const s = document.createElement('script'); s.textContent = 'window.lateRan = true';"
            "document.body.appendChild(s); return window.lateRan === undefined ? null : true;"))
        self.assertTrue(w.js("try { eval('1'); return false; } catch (e) { return true; }"))
        # Inline style attributes work.
        self.assertEqual(w.js("const app = document.getElementById('app');"
                              "app.setAttribute('style', 'border-left: 6px solid #3b4cca');"
                              "const width = getComputedStyle(app).borderLeftWidth;"
                              "app.removeAttribute('style'); return width;"), "6px")
        # The bridge cannot be replaced by the page.
        self.assertTrue(w.js("window.__DAZO__ = null; return Object.isFrozen(window.__DAZO__);"))

    def test_window_size_rules(self):
        w = self.w
        self.assertEqual(w.window_rect(), (1100, 760))
        w.driver.set_window_size(500, 300)
        time.sleep(0.3)
        width, height = w.window_rect()
        self.assertGreaterEqual(width, 760)
        self.assertGreaterEqual(height, 520)
        w.driver.set_window_size(1240, 780)
        w.wait_js("window.innerWidth === 1240 && window.innerHeight === 780")
        w.driver.set_window_size(1100, 760)
        w.wait_js("window.innerWidth === 1100")

    def test_the_window_has_its_title_and_icon(self):
        windows = top_windows(self.w.display, "Zandrik Dazo")
        self.assertEqual(len(windows), 1)
        # The first icon's width and height: the embedded picture's.
        icon = window_property(self.w.display, windows[0], "_NET_WM_ICON", "32c $0 $1")
        self.assertEqual(icon, "_NET_WM_ICON(CARDINAL) = 256 256\n")

    def test_links_open_outside_and_nothing_navigates_away(self):
        w = self.w
        # A link as a rendered note holds one.
        w.js("const a = document.createElement('a'); a.id = 'outside';"
             "a.href = 'https://example.invalid/note-link'; a.textContent = 'Ссылка из заметки';"
             "a.setAttribute('style', 'position: fixed; left: 300px; top: 300px; z-index: 1000');"
             "document.body.append(a);")
        w.driver.find_element("id", "outside").click()
        # The opener's file exists before its line is in it: wait for the line.
        deadline = time.monotonic() + 10
        opened = ""
        while not opened.endswith("\n") and time.monotonic() < deadline:
            time.sleep(0.05)
            with contextlib.suppress(FileNotFoundError), open(self.opened) as f:
                opened = f.read()
        self.assertEqual(opened.splitlines(), ["https://example.invalid/note-link"])
        self.assertEqual(w.driver.current_url, "dazo://app/index.html")
        # A script cannot take the window away, nor open another one.
        w.js("location.href = 'https://example.invalid/by-script';")
        w.js("window.open('https://example.invalid/popup');")
        w.js("location.href = 'file:///etc/passwd';")
        # Nor can anything show one of the page's own files in place of the page.
        w.js("location.href = document.querySelector('script[src]').src;")
        time.sleep(0.5)
        self.assertEqual(w.driver.current_url, "dazo://app/index.html")
        self.assertEqual(len(w.driver.window_handles), 1)
        with open(self.opened) as f:
            self.assertEqual(len(f.read().splitlines()), 1)
        self.assertTrue(w.wait_js(PAGE_STARTED))

    def test_meeting_audio_plays_and_other_files_do_not(self):
        w = self.w
        source = os.path.join(w.home, "talk.wav")
        make_wav(source)
        meeting = w.invoke("add_audio", {"path": source})
        track = w.invoke("playback", {"id": meeting["id"]})["tracks"][0]["path"]
        self.assertTrue(track.startswith(w.meetings_dir))
        url = w.js("return window.__DAZO__.convertFileSrc(arguments[0]);", track)
        self.assertTrue(url.startswith("http://127.0.0.1:"))
        played = w.js_async(LOAD_AUDIO, url, 2.5)
        self.assertEqual(played, {"duration": 4, "time": 2.5})
        # The same kind of file outside the meetings folder does not load.
        outside = w.js("return window.__DAZO__.convertFileSrc(arguments[0]);", source)
        self.assertEqual(w.js_async(LOAD_AUDIO, outside, None), {"error": 4})
        # Neither does an image from the media server (the policy's img-src).
        png = os.path.join(os.path.dirname(track), "cover.png")
        subprocess.run(["convert", "-size", "4x4", "xc:red", png], check=True)
        image = w.js_async(
            "const [url, done] = arguments; const i = new Image();"
            "i.onload = () => done('loaded'); i.onerror = () => done('refused'); i.src = url;",
            w.js("return window.__DAZO__.convertFileSrc(arguments[0]);", png))
        self.assertEqual(image, "refused")
        # A meetings folder chosen while the window is open plays as well.
        moved = os.path.join(w.home, "elsewhere")
        self.assertEqual(w.invoke("set_storage_dir", {"path": moved}), moved)
        try:
            track = w.invoke("playback", {"id": meeting["id"]})["tracks"][0]["path"]
            self.assertTrue(track.startswith(moved), track)
            url = w.js("return window.__DAZO__.convertFileSrc(arguments[0]);", track)
            self.assertEqual(w.js_async(LOAD_AUDIO, url, 1.5), {"duration": 4, "time": 1.5})
        finally:
            w.invoke("set_storage_dir", {"path": None})


class EventsTest(unittest.TestCase):
    def test_core_events_from_worker_threads_reach_listeners_in_order(self):
        pieces = [f"{i}," for i in range(60)]
        script = {"routes": [KEY_ROUTE, {"path": "/api/v1/chat/completions",
                                         "replies": [{"stream": pieces, "gap_ms": 1}]}]}
        with FakeOpenRouter(FAKE_OPENROUTER, script) as fake, \
                DazoWindow(PROGRAM, SCREENS, openrouter_url=fake.url) as w:
            w.wait_ready()
            w.invoke("set_openrouter_key", {"key": "sk-test"})
            source = os.path.join(w.home, "talk.wav")
            make_wav(source, 1)
            meeting = w.invoke("add_audio", {"path": source})
            w.invoke("save_note", {"id": meeting["id"], "text": "## Расшифровка\n\nДоговорились.\n"})
            # The answer is streamed by a task of the runtime; every piece must
            # be with the page, in order, before the command's own reply.
            result = w.js_async(
                "const [id, done] = arguments; const got = [];"
                "const cb = window.__DAZO__.transformCallback(e => got.push(e));"
                "window.__DAZO__.invoke('plugin:event|listen', {event: 'dazo://answer', handler: cb})"
                "  .then(() => window.__DAZO__.invoke('run_command', {id, command: {kind: 'summary'}}))"
                "  .then(reply => done({reply, got: got.slice()}), e => done({err: String(e)}));",
                meeting["id"])
            self.assertNotIn("err", result)
            self.assertEqual([e["payload"]["text"] for e in result["got"]], pieces)
            self.assertTrue(all(e["event"] == "dazo://answer" and
                                e["payload"]["meeting_id"] == meeting["id"] for e in result["got"]))
            self.assertEqual(result["reply"]["heading"], "Конспект")


@unittest.skipUnless(shutil.which("xdotool"), "needs xdotool")
class NativeTest(unittest.TestCase):
    """The native dialog and drops, with the pointer and keys of the display."""

    @classmethod
    def setUpClass(cls):
        cls.w = DazoWindow(PROGRAM, SCREENS)
        cls.w.start()
        cls.w.wait_ready()

    @classmethod
    def tearDownClass(cls):
        cls.w.stop()

    def xdo(self, *args):
        self.w.xdo(*args)

    def open_dialog(self, options):
        self.w.js("window.picked = 'pending';"
                  "window.__DAZO__.invoke('plugin:dialog|open', {options: arguments[0]})"
                  "  .then(p => { window.picked = p; }, e => { window.picked = 'error: ' + e; });",
                  options)
        self.w.wait_dialog()

    def picked(self):
        return self.w.wait_js("window.picked !== 'pending' && {value: window.picked}")["value"]

    def test_audio_picker_answers_the_chosen_path_and_cancel_answers_null(self):
        chosen = os.path.join(self.w.home, "Zz.MP3")
        # Audio names (the completion keeps to the filter) that part ways right after
        # every prefix of the typed one: the dialog's inline completion then never has
        # anything to add, however late it comes.
        for name in ("Zz.MP3", "Za.mp3", "Zzb.mp3", "Zz.b.mp3", "Zz.Mb.mp3", "Zz.MPb.mp3"):
            with open(os.path.join(self.w.home, name), "w") as f:
                f.write("x")
        self.open_dialog({"multiple": False,
                          "filters": [{"name": "Аудио", "extensions": ["mp3", "wav"]}]})
        self.w.screenshot("window-audio-picker")
        self.w.choose_in_dialog("~/Zz.MP3")
        self.assertEqual(self.picked(), chosen)

        self.open_dialog({"directory": True, "multiple": False})
        self.xdo("key", "Escape")
        self.assertIsNone(self.picked())

    def test_a_drop_delivers_its_paths_once_and_loads_nothing(self):
        w = self.w
        first = os.path.join(w.home, "a b.wav")
        second = os.path.join(w.home, "второй.wav")
        make_wav(first, 1)
        make_wav(second, 1)
        # A name that is not UTF-8 reaches the page readable, not as broken text.
        third = os.path.join(w.home.encode(), b"\xff.wav")
        with open(third, "wb") as f:
            f.write(b"x")
        w.listen("window://drag-drop")
        w.drop_files([first, second, third])
        self.assertEqual(w.wait_js("window.__dazoEvents['window://drag-drop'].length"), 1)
        time.sleep(0.3)
        third_seen = os.path.join(w.home, "\ufffd.wav")
        self.assertEqual(w.events("window://drag-drop"), [{"paths": [first, second, third_seen]}])
        # The page itself imports the dropped audio and opens its meeting (a new fragment);
        # the document stays the page's own.
        self.assertEqual(w.driver.current_url.split("#")[0], "dazo://app/index.html")
        # A drop does not open the user's files to the media server.
        url = w.js("return window.__DAZO__.convertFileSrc(arguments[0]);", first)
        self.assertEqual(w.js_async(LOAD_AUDIO, url, None), {"error": 4})


    def test_keys_and_the_wheel_do_not_zoom_the_page(self):
        self.xdo("mousemove", "500", "400")
        self.xdo("keydown", "ctrl")
        for _ in range(3):
            self.xdo("click", "4")
        self.xdo("keyup", "ctrl")
        for key in ("ctrl+plus", "ctrl+equal", "ctrl+minus"):
            self.xdo("key", key)
        time.sleep(0.3)
        self.assertEqual(self.w.js("return [devicePixelRatio, visualViewport.scale, innerWidth];"),
                         [1, 1, 1100])

    def shown_windows(self):
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "dazo"],
                              env=self.w.env, capture_output=True, text=True).stdout.split()

    def test_context_menus_keep_editing_and_copying_only(self):
        w = self.w
        w.js("const a = document.createElement('a'); a.id = 'menu-link';"
             "a.href = 'https://example.invalid/from-menu'; a.textContent = 'Ссылка';"
             "a.setAttribute('style', 'position: fixed; left: 300px; top: 300px; z-index: 1000;"
             " font-size: 30px');"
             "const t = document.createElement('textarea'); t.id = 'menu-paste';"
             "t.setAttribute('style', 'position: fixed; left: 300px; top: 500px; z-index: 1000');"
             "document.body.append(a, t);")
        self.addCleanup(w.js, "document.getElementById('menu-link').remove();"
                              "document.getElementById('menu-paste').remove();")
        alone = len(self.shown_windows())
        # Back, Forward, Stop and Reload are all there is on a blank spot: no menu.
        self.xdo("mousemove", "700", "650")
        self.xdo("click", "3")
        time.sleep(0.5)
        self.assertEqual(len(self.shown_windows()), alone)
        # On a link only "Copy Link Location" is left: no opening, no download.
        self.xdo("mousemove", "320", "315")
        self.xdo("click", "3")
        time.sleep(0.5)
        self.assertEqual(len(self.shown_windows()), alone + 1)
        self.xdo("mousemove", "360", "332")
        time.sleep(0.2)
        self.xdo("click", "1")
        time.sleep(0.3)
        w.js("document.getElementById('menu-paste').focus();")
        self.xdo("key", "ctrl+v")
        self.assertTrue(w.wait_js("document.getElementById('menu-paste').value === "
                                  "'https://example.invalid/from-menu'"))
        self.assertEqual(w.driver.current_url.split("#")[0], "dazo://app/index.html")

    def test_text_dragged_inside_the_page_stays_the_pages_own(self):
        w = self.w
        w.js("const t = document.createElement('textarea'); t.id = 'dragged';"
             "t.value = 'alpha beta gamma';"
             "t.setAttribute('style', 'position: fixed; left: 100px; top: 100px; width: 600px;"
             " height: 200px; font: 30px monospace; z-index: 1000');"
             "document.body.append(t); t.focus(); t.setSelectionRange(0, 5);")
        w.listen("window://drag-drop")
        before = len(w.events("window://drag-drop"))
        self.xdo("mousemove", "130", "120")
        time.sleep(0.2)
        self.xdo("mousedown", "1")
        for x in (140, 160, 200, 300, 400, 500):
            time.sleep(0.08)
            self.xdo("mousemove", str(x), "125")
        time.sleep(0.3)
        self.xdo("mouseup", "1")
        # The selected word went to where it was let go: the end of the text.
        self.assertTrue(w.wait_js("document.getElementById('dragged').value.endsWith('gammaalpha')"))
        w.js("document.getElementById('dragged').remove();")
        self.assertEqual(len(w.events("window://drag-drop")), before)
        self.assertEqual(w.driver.current_url.split("#")[0], "dazo://app/index.html")


class ThemeTest(unittest.TestCase):
    def test_the_window_stays_light_on_a_dark_desktop(self):
        with DazoWindow(PROGRAM, SCREENS, env={"GTK_THEME": "Adwaita:dark"}) as w:
            w.wait_ready()
            self.assertFalse(w.js("return matchMedia('(prefers-color-scheme: dark)').matches;"))
            self.assertEqual(w.js("return getComputedStyle(document.body).backgroundColor;"),
                             "rgb(244, 244, 242)")
            w.screenshot("window-dark-desktop")


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="dazo-startup-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def test_without_a_display_one_line_and_exit_101(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
        code, err = run_plain(PROGRAM, env)
        self.assertEqual(code, 101)
        self.assertEqual(err, "Zandrik Dazo не запустился: cannot open display\n")

    def test_closing_the_window_ends_the_process(self):
        with private_display() as display:
            env = _base_env(display, self.home)
            env["DAZO_MEMORY_KEYS"] = "1"
            proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, start_new_session=True)
            try:
                windows = top_windows(display, "Zandrik Dazo")
                self.assertEqual(len(windows), 1)
                ask_to_close(display, windows[0])
                self.assertEqual(proc.wait(20), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                proc.stderr.close()

    def test_run_script_without_a_display_says_so_in_one_line(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
        proc = subprocess.run(["bash", os.path.join(root, "scripts", "run.sh")], env=env,
                              capture_output=True, text=True, timeout=30)
        self.assertNotEqual(proc.returncode, 0)
        self.assertEqual(proc.stdout, "")
        self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
        self.assertIn("display", proc.stderr)

    def program_any_user_can_run(self):
        """A copy of the program with the libraries it finds through its runpath
        ($ORIGIN/../lib), in a folder every user can enter: the checkout may lie
        where only its owner can (root's home, a `mktemp -d` folder)."""
        top = tempfile.mkdtemp(prefix="dazo-program-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        program = os.path.abspath(PROGRAM)
        os.mkdir(os.path.join(top, "bin"), 0o755)
        shutil.copy2(program, os.path.join(top, "bin", "dazo"))
        shutil.copytree(os.path.join(os.path.dirname(os.path.dirname(program)), "lib"),
                        os.path.join(top, "lib"))
        return os.path.join(top, "bin", "dazo")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root to drop to a user without a home")
    def test_failing_setup_ends_with_101_and_its_message(self):
        uid = 54321
        while True:
            try:
                pwd.getpwuid(uid)
                uid += 1
            except KeyError:
                break
        program = self.program_any_user_can_run()
        with private_display() as display:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": display,
                   "NO_AT_BRIDGE": "1", "XDG_RUNTIME_DIR": self.home}
            os.chmod(self.home, 0o777)
            proc = subprocess.run(
                ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", program],
                env=env, capture_output=True, timeout=30)
        self.assertEqual(proc.returncode, 101)
        self.assertIn("Failed to setup app: error encountered during setup hook: no home folder",
                      proc.stderr.decode())


if __name__ == "__main__":
    unittest.main()
