"""Real-window test harness: the application under a private Xvfb, driven by
WebKitWebDriver through Selenium (Debian's python3-selenium; run with
/usr/bin/python3).

    from dazo_window import DazoWindow, CommandError

    with DazoWindow(program, screens_dir) as w:      # starts everything
        w.wait_ready()                               # page loaded, bridge present
        meetings = w.invoke("list_meetings")         # a command through the bridge
        w.driver                                     # the Selenium session
        w.screenshot("home")                         # -> <screens_dir>/home.png

Everything a run starts is private to it and stopped by its pid: an Xvfb on a
free display, WebKitWebDriver on a free port (which starts the program), a
temporary HOME with its own XDG folders. The program runs with automation
allowed (DAZO_AUTOMATION=1) and, unless memory_keys=False, with the OpenRouter
key kept in memory (DAZO_MEMORY_KEYS=1).

DazoWindow(program, screens_dir, *, env=None, openrouter_url=None,
           memory_keys=True, settings=None, screen=(1280, 800))
  program         path of the built executable (build/app/dazo)
  screens_dir     where screenshot() writes PNG files (<build>/screens)
  env             extra environment variables for the program
  openrouter_url  the fake OpenRouter server's base URL (DAZO_OPENROUTER_BASE_URL)
  settings        a dict written as settings.json before start
Attributes after start(): driver, display (":N"), home, config_dir
  (…/org.zandrik.dazo, holds settings.json), data_dir, meetings_dir (the
  default meetings folder), env (the program's environment).
Methods:
  start() / stop()              also through `with`
  wait_ready(timeout=20)        until window.__DAZO__ exists and the document is complete
  invoke(cmd, args=None)        the reply (parsed JSON) or raises CommandError(text)
  js(script, *args)             synchronous script in the page, its value
  js_async(script, *args)       asynchronous script; it calls arguments[arguments.length-1]
  wait_js(expr, timeout=10)     until the expression is truthy in the page; its value
  listen(event)                 starts collecting the event's payloads in the page
  events(event)                 the payloads collected so far
  screenshot(name)              the whole screen as <screens_dir>/<name>.png, its path
  window_rect()                 the window's inner size as the page sees it (w, h)
  drop_files(paths, at)         drags the files onto the screen point `at` (xdotool)
  xdo(*args)                    xdotool on the window's display
  wait_dialog(timeout=10)       until the native file dialog is on screen
  choose_in_dialog(typed)       types a path (say "~/name") into the open dialog and
                                confirms it
  choose_folder_in_dialog(name) picks the folder `name` right under HOME in the open
                                folder dialog
  transcribed_meeting(note, seconds=2) the id of a new meeting of a generated sine
                                tone, marked transcribed, its note.md written straight
                                into its folder
  question_window(timeout=10)   the X id of the program's yes/no dialog (a window
                                titled "Zandrik Dazo" over the main one), once it shows
  answer_question(yes, timeout=10, keys=None)  answers that dialog from the keyboard,
                                Tab (from "Нет", the default, to "Да") and Enter for
                                "Да", Escape for "Нет", or the xdotool key names
                                `keys`, and waits until it is gone; returns the
                                question's text as the engine reports it to WebDriver
                                (the dialog itself is answered only here)

run_plain(program, env, timeout=20) -> (exit code, stderr text): the program
  started directly, without WebDriver (start-up failures).
FakeOpenRouter(program, script) -> context manager with .url: the fake
  OpenRouter server (tools/fake_openrouter, its JSON script as a dict); pass
  .url as DazoWindow(openrouter_url=...). KEY_ROUTE answers the key check.
private_display() -> context manager giving ":N" of a private Xvfb.
top_windows(display, title, timeout=15) -> the X ids of the top-level windows
  with that title, once there is one.
window_property(display, window, name, form=None) -> xprop's text of one property.
ask_to_close(display, window): what a window manager's close button sends
  (WM_DELETE_WINDOW), through libX11.
SecretService() -> context manager with .env: a private session bus with
  gnome-keyring's Secret Service, unlocked, over a fresh data folder; pass
  .env as DazoWindow(env=..., memory_keys=False) to keep the key there.
  .lookup(attribute, value, ...) reads an entry back as another client would.
PulseServer() -> context manager with .env: a private PulseAudio server with a
  null sink "speakers" (the computer's sound, the default sink) and a
  microphone "mic" fed by the null sink "micfeed"; pass .env as
  DazoWindow(env=...). .play(path, into) plays a WAV file into "mic" or
  "speakers" and returns its process; .stop_sound(proc) ends it.
"""

import contextlib
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import warnings

# Selenium 4.8 warns about a capability name of its own making.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="selenium")

WEBDRIVER = "/usr/bin/WebKitWebDriver"
DRAG_SOURCE = os.environ.get("DAZO_DRAG_SOURCE", "build/tests/window/dazo-drag-source")


class CommandError(Exception):
    """A command failed: .text is the core's (or the framework's) error text."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _stop(proc, timeout=5):
    """Ends a process started here (its own process group) by its pid."""
    if proc is None or proc.poll() is not None:
        return
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout)


def _start_xvfb(screen):
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{screen[0]}x{screen[1]}x24",
         "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + 15
    with os.fdopen(read_fd, "rb", buffering=0) as pipe:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = pipe.read(16)
            if not chunk:
                break
            number += chunk
    if not number.strip():
        _stop(proc)
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number.decode().strip()


@contextlib.contextmanager
def private_display(screen=(1280, 800)):
    proc, display = _start_xvfb(screen)
    try:
        yield display
    finally:
        _stop(proc)


def top_windows(display, title, timeout=15):
    deadline = time.monotonic() + timeout
    env = dict(os.environ, DISPLAY=display)
    while True:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                               env=env, capture_output=True, text=True).stdout.split()
        if found or time.monotonic() > deadline:
            return [int(w) for w in found]
        time.sleep(0.1)


def window_property(display, window, name, form=None):
    """`form` ("32c $0 $1") makes xprop print that form's fields instead of the whole value."""
    args = ["-f", name, form.split(" ", 1)[0], " = " + form.split(" ", 1)[1] + "\n"] if form else []
    return subprocess.run(["xprop", "-display", display, "-id", str(window), *args, name],
                          capture_output=True, text=True, timeout=10).stdout


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("l", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(display, window):
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(_Event)]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open " + display)
    try:
        event = _Event()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
        x.XFlush(dpy)
    finally:
        x.XCloseDisplay(dpy)


def _base_env(display, home):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DISPLAY": display,
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        "LANG": "C.UTF-8",
        # No accessibility bus: nothing outlives the run.
        "NO_AT_BRIDGE": "1",
        "GTK_A11Y": "none",
    }
    for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if key in os.environ:
            env[key] = os.environ[key]
    for d in ("config", "data", "cache", "runtime"):
        os.makedirs(os.path.join(home, d), mode=0o700, exist_ok=True)
    return env


def run_plain(program, env, timeout=20):
    """Runs the program without WebDriver; returns (exit code, stderr)."""
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        _stop(proc)
        _, err = proc.communicate()
        raise
    return proc.returncode, err.decode("utf-8", "replace")


KEY_ROUTE = {"path": "/api/v1/key", "replies": [{"json": {"data": {
    "label": "test", "usage": 0, "limit_remaining": None, "is_free_tier": False}}}]}


class SecretService:
    def __init__(self):
        self.root = None
        self.env = None
        self._procs = []

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="dazo-secret-")
        runtime = os.path.join(self.root, "runtime")
        for d in ("runtime", "data", "config"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        bus = os.path.join(runtime, "bus")
        self.env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + bus}
        own = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.root,
               "XDG_RUNTIME_DIR": runtime, "XDG_DATA_HOME": os.path.join(self.root, "data"),
               "XDG_CONFIG_HOME": os.path.join(self.root, "config"), **self.env}
        self._own = own
        try:
            self._procs.append(subprocess.Popen(
                ["dbus-daemon", "--session", "--nofork", "--address=" + self.env["DBUS_SESSION_BUS_ADDRESS"]],
                env=own, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
            deadline = time.monotonic() + 10
            while not os.path.exists(bus):
                if time.monotonic() > deadline:
                    raise RuntimeError("the session bus did not start")
                time.sleep(0.02)
            # Any password on standard input unlocks a new login collection.
            keyring = subprocess.Popen(
                ["gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"],
                env=own, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
            self._procs.append(keyring)
            keyring.stdin.write(b"dazo-test-password\n")
            keyring.stdin.close()
            deadline = time.monotonic() + 10
            while not self._owned("org.freedesktop.secrets"):
                if time.monotonic() > deadline:
                    raise RuntimeError("the Secret Service did not start")
                time.sleep(0.05)
        except Exception:
            self.__exit__()
            raise
        return self

    def _owned(self, name):
        out = subprocess.run(
            ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
            env=self._own, capture_output=True, text=True, timeout=10)
        return out.returncode == 0 and "true" in out.stdout

    def lookup(self, *attributes):
        """The secret stored under the attribute/value pairs, or None."""
        out = subprocess.run(["secret-tool", "lookup", *attributes], env=self._own,
                             capture_output=True, text=True, timeout=10)
        return out.stdout if out.returncode == 0 else None

    def __exit__(self, *exc):
        for proc in reversed(self._procs):
            _stop(proc)
        self._procs = []
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None


class PulseServer:
    CONFIG = """load-module module-native-protocol-unix auth-anonymous=1 socket={socket}
load-module module-null-sink sink_name=speakers
load-module module-null-sink sink_name=micfeed
load-module module-virtual-source source_name=mic master=micfeed.monitor
set-default-sink speakers
set-default-source mic
"""

    def __init__(self):
        self.root = None
        self.env = None
        self._server = None
        self._others = []

    def __enter__(self):
        self.root = tempfile.mkdtemp(prefix="dazo-pulse-")
        socket_path = os.path.join(self.root, "native")
        config = os.path.join(self.root, "default.pa")
        with open(config, "w") as f:
            f.write(self.CONFIG.format(socket=socket_path))
        for d in ("home", "runtime"):
            os.makedirs(os.path.join(self.root, d), mode=0o700)
        self.env = {"PULSE_SERVER": "unix:" + socket_path}
        self._own = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": os.path.join(self.root, "home"),
                     "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
                     "PULSE_RUNTIME_PATH": os.path.join(self.root, "runtime"), **self.env}
        try:
            self._server = subprocess.Popen(
                ["pulseaudio", "-n", "-F", config, "--daemonize=no", "--exit-idle-time=-1",
                 "--disallow-exit", "--log-target=stderr"],
                env=self._own, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            deadline = time.monotonic() + 10
            while subprocess.run(["pactl", "info"], env=self._own, capture_output=True).returncode != 0:
                if time.monotonic() > deadline or self._server.poll() is not None:
                    raise RuntimeError("PulseAudio did not start")
                time.sleep(0.1)
            # The monitor of an idle null sink delivers its first data late and loses
            # the sound of that gap: keep both sinks busy with silence.
            for sink in ("speakers", "micfeed"):
                with open("/dev/zero", "rb") as zeros:
                    self._others.append(subprocess.Popen(
                        ["pacat", "--playback", f"--device={sink}", "--latency-msec=50", "--raw",
                         "--format=s16le", "--rate=16000", "--channels=1"],
                        env=self._own, stdin=zeros, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, start_new_session=True))
        except Exception:
            self.__exit__()
            raise
        return self

    def play(self, path, into):
        """Plays the WAV file into "mic" (the microphone) or "speakers"."""
        device = {"mic": "micfeed", "speakers": "speakers"}[into]
        proc = subprocess.Popen(["paplay", f"--device={device}", path], env=self._own,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self._others.append(proc)
        return proc

    def stop_sound(self, proc):
        _stop(proc)

    def __exit__(self, *exc):
        for proc in self._others:
            _stop(proc)
        self._others = []
        _stop(self._server)
        self._server = None
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None


class FakeOpenRouter:
    def __init__(self, program, script):
        self.program = program
        self.script = script
        self.proc = None
        self.url = None

    def __enter__(self):
        self.proc = subprocess.Popen(
            [self.program, "--script-json", json.dumps(self.script), "--stop-on-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        self.url = self.proc.stdout.readline().decode().strip()
        if not self.url.startswith("http://127.0.0.1:"):
            self.__exit__()
            raise RuntimeError("the fake OpenRouter server did not start")
        return self

    def __exit__(self, *exc):
        with contextlib.suppress(Exception):
            self.proc.stdin.close()
        _stop(self.proc)


class DazoWindow:
    def __init__(self, program, screens_dir, *, env=None, openrouter_url=None,
                 memory_keys=True, settings=None, screen=(1280, 800)):
        self.program = os.path.abspath(program)
        self.screens_dir = screens_dir
        self.extra_env = dict(env or {})
        self.openrouter_url = openrouter_url
        self.memory_keys = memory_keys
        self.settings = settings
        self.screen = screen
        self.driver = None
        self._xvfb = None
        self._webdriver = None
        self._tmp = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.options import Options

        self._tmp = tempfile.mkdtemp(prefix="dazo-window-")
        self.home = self._tmp
        self._xvfb, self.display = _start_xvfb(self.screen)
        self.env = _base_env(self.display, self.home)
        self.config_dir = os.path.join(self.env["XDG_CONFIG_HOME"], "org.zandrik.dazo")
        self.data_dir = os.path.join(self.env["XDG_DATA_HOME"], "org.zandrik.dazo")
        self.meetings_dir = os.path.join(self.data_dir, "meetings")
        self.env["DAZO_AUTOMATION"] = "1"
        if self.memory_keys:
            self.env["DAZO_MEMORY_KEYS"] = "1"
        if self.openrouter_url:
            self.env["DAZO_OPENROUTER_BASE_URL"] = self.openrouter_url
        self.env.update(self.extra_env)
        if self.settings is not None:
            os.makedirs(self.config_dir, exist_ok=True)
            with open(os.path.join(self.config_dir, "settings.json"), "w") as f:
                json.dump(self.settings, f)

        port = _free_port()
        self._log = open(os.path.join(self._tmp, "webdriver.log"), "wb")
        self._webdriver = subprocess.Popen(
            [WEBDRIVER, f"--port={port}", "--host=127.0.0.1"], env=self.env,
            stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)
        url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 15
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                if time.monotonic() > deadline or self._webdriver.poll() is not None:
                    self.stop()
                    raise RuntimeError("WebKitWebDriver did not start")
                time.sleep(0.05)
        options = Options()
        options.binary_location = self.program
        # WebKitWebDriver matches the name the program reports for itself.
        options.set_capability("browserName", "Zandrik Dazo")
        try:
            self.driver = webdriver.Remote(command_executor=url, options=options)
        except Exception:
            self.stop()
            raise
        self.driver.set_script_timeout(30)
        return self

    def stop(self):
        if self.driver is not None:
            with contextlib.suppress(Exception):
                self.driver.quit()
            self.driver = None
        _stop(self._webdriver)
        self._webdriver = None
        _stop(self._xvfb)
        self._xvfb = None
        if self._tmp:
            with contextlib.suppress(Exception):
                self._log.close()
            self._report_sanitizer()
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None

    def _report_sanitizer(self):
        """A program that a sanitizer ended shows only as a lost session in the
        test: its report, written into the driver's log, goes to standard error."""
        with contextlib.suppress(OSError):
            with open(os.path.join(self._tmp, "webdriver.log"), "rb") as f:
                log = f.read().decode("utf-8", "replace")
            at = min((log.find(mark) for mark in ("ERROR: AddressSanitizer", "runtime error:",
                                                  "ERROR: LeakSanitizer") if mark in log), default=-1)
            if at >= 0:
                sys.stderr.write("\n--- the program's sanitizer report ---\n" + log[at:at + 20000] + "\n")

    # The page

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def js_async(self, script, *args):
        return self.driver.execute_async_script(script, *args)

    def wait_js(self, expr, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            value = self.js("return (" + expr + ");")
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError("page never satisfied: " + expr)
            time.sleep(0.05)

    def wait_ready(self, timeout=20):
        return self.wait_js("document.readyState === 'complete' && !!window.__DAZO__", timeout)

    def invoke(self, cmd, args=None):
        result = self.js_async(
            "const done = arguments[arguments.length - 1];"
            "window.__DAZO__.invoke(arguments[0], arguments[1])"
            "  .then(ok => done({ok: ok === undefined ? null : ok}), e => done({err: String(e)}));",
            cmd, {} if args is None else args)
        if "err" in result:
            raise CommandError(result["err"])
        return result["ok"]

    def listen(self, event):
        """Collects the event's payloads in window.__dazoEvents[event]."""
        return self.js_async(
            "const [name, done] = arguments;"
            "window.__dazoEvents = window.__dazoEvents || {};"
            "window.__dazoEvents[name] = window.__dazoEvents[name] || [];"
            "const cb = window.__DAZO__.transformCallback(e => window.__dazoEvents[name].push(e.payload));"
            "window.__DAZO__.invoke('plugin:event|listen', {event: name, handler: cb})"
            "  .then(done, e => done(String(e)));",
            event)

    def events(self, event):
        return self.js("return (window.__dazoEvents || {})[arguments[0]] || [];", event)

    def drop_files(self, paths, at=(550, 380)):
        """Drags the files (text or bytes paths) from a small window beside the
        application's and lets go at the screen point `at`, with the display's
        pointer (xdotool); returns once the drag has ended."""
        xdo = self.xdo
        source = subprocess.Popen([os.fsencode(DRAG_SOURCE), b"1110", b"650", *map(os.fsencode, paths)],
                                  env=self.env, stdout=subprocess.PIPE, start_new_session=True)
        try:
            if source.stdout.readline().strip() != b"ready":
                raise RuntimeError("the drag source did not start")
            time.sleep(0.2)
            xdo("mousemove", "1180", "700")
            time.sleep(0.2)
            xdo("mousedown", "1")
            for x, y in ((1170, 690), (1150, 680), (1000, 600), (800, 500), (600, 400), at):
                time.sleep(0.08)
                xdo("mousemove", str(x), str(y))
            time.sleep(0.2)
            xdo("mouseup", "1")
            source.wait(10)
        finally:
            if source.poll() is None:
                source.kill()
                source.wait()

    def xdo(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, timeout=10)

    def wait_dialog(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            tree = subprocess.run(["xwininfo", "-display", self.display, "-root", "-tree"],
                                  capture_output=True, text=True).stdout
            # The chooser is a second large top-level window of the program.
            if sum(1 for line in tree.splitlines() if '("dazo" "Dazo")' in line and
                   int(line.split(")")[-1].split("x")[0].split()[-1]) > 500) >= 2:
                break
            time.sleep(0.1)
        else:
            raise TimeoutError("no dialog appeared")
        time.sleep(0.3)
        self.xdo("mousemove", "550", "400")

    def transcribed_meeting(self, note, seconds=2):
        audio = os.path.join(self.home, f"tone-{seconds}.wav")
        if not os.path.exists(audio):
            subprocess.run(["sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", audio,
                            "synth", str(seconds), "sine", "300"], check=True)
        mid = self.invoke("add_audio", {"path": audio})["id"]
        folder = os.path.join(self.meetings_dir, mid)
        with open(os.path.join(folder, "meeting.json")) as f:
            meeting = json.load(f)
        meeting["transcribed_at"] = meeting["updated_at"]
        with open(os.path.join(folder, "meeting.json"), "w") as f:
            json.dump(meeting, f, ensure_ascii=False)
        with open(os.path.join(folder, "note.md"), "w") as f:
            f.write(note)
        return mid

    def question_window(self, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            for window in top_windows(self.display, "Zandrik Dazo", timeout=0):
                if "window id #" in window_property(self.display, window, "WM_TRANSIENT_FOR"):
                    return window
            if time.monotonic() > deadline:
                raise TimeoutError("no question was asked")
            time.sleep(0.05)

    def answer_question(self, yes, timeout=10, keys=None):
        from selenium.common.exceptions import NoAlertPresentException
        window = self.question_window(timeout)
        try:
            text = self.driver.switch_to.alert.text
        except NoAlertPresentException:
            text = None
        self.xdo("windowfocus", "--sync", str(window))
        for key in keys or (("Tab", "Return") if yes else ("Escape",)):
            self.xdo("key", "--clearmodifiers", key)
        deadline = time.monotonic() + timeout
        while window in top_windows(self.display, "Zandrik Dazo", timeout=0):
            if time.monotonic() > deadline:
                raise TimeoutError("the question stayed open")
            time.sleep(0.05)
        return text

    def choose_in_dialog(self, typed):
        self.xdo("key", "ctrl+l")
        time.sleep(0.2)
        # A path under "~" keeps the typed text free of the completion of /tmp's names.
        self.xdo("type", "--delay", "30", typed)
        time.sleep(0.3)
        # A completion that came late sits selected after the typed text: away with it.
        self.xdo("key", "Delete")
        time.sleep(0.1)
        self.xdo("key", "Return")

    def choose_folder_in_dialog(self, name):
        # A folder dialog opens on the recent files, where a typed path selects
        # nothing: go to the home folder in the side bar first, then name the folder.
        self.xdo("mousemove", "60", "48", "click", "1")
        time.sleep(0.4)
        self.xdo("key", "ctrl+l")
        time.sleep(0.2)
        self.xdo("type", "--delay", "30", name)
        time.sleep(0.3)
        self.xdo("key", "Return")

    def window_rect(self):
        return tuple(self.js("return [window.innerWidth, window.innerHeight];"))

    def screenshot(self, name):
        """The whole screen (window frame included), after two painted frames."""
        with contextlib.suppress(Exception):
            self.js_async("const done = arguments[0];"
                          "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        os.makedirs(self.screens_dir, exist_ok=True)
        path = os.path.join(self.screens_dir, name + ".png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       check=True, timeout=20, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path
