"""The meeting page of a four-hour meeting (3,000 transcript lines, ten AI
sections, a few markers) in the real window under a private Xvfb: time from
setting the fragment to the page drawn with its transcript, and from a tab
click to that tab drawn ("drawn": the content is in the document and the next
animation frame has come; for the transcript, the first screen of rows and, apart,
every row). Medians of several runs. Then a summary streamed by the fake OpenRouter
server while the transcript tab is open: the longest frame meanwhile and the rows
drawn. Then a 5 MB note section (paragraphs, each followed by a task): time from the
fragment to its first box drawn and to every box drawn, and the longest frame
meanwhile. Not a test; run by hand:

    /usr/bin/python3 bench/meeting_page.py build/app/dazo
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "window"))
from dazo_window import KEY_ROUTE, DazoWindow, FakeOpenRouter  # noqa: E402

LINES = 3000
HOURS = 4
RUNS = 9
MARKERS = (600000, 3600000, 9000000)
SPEAKERS = ["Я", "Собеседники", "Спикер 2", "Спикер 3"]
SENTENCE = ("Давайте вернёмся к плану на квартал: сроки поставки, бюджет на найм и то, "
            "кто отвечает за закупку оборудования для лаборатории.")


def clock(ms):
    s = ms // 1000
    return f"{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}"


def note_text():
    step = HOURS * 3600 * 1000 // LINES
    rows = [f"**{clock(i * step)} {SPEAKERS[i % len(SPEAKERS)]}:** {SENTENCE} ({i})" for i in range(LINES)]
    sections = ["## Расшифровка\n\n" + "\n\n".join(rows)]
    body = "\n".join(f"- [ ] Пункт {i}: {SENTENCE}" for i in range(30))
    for title in ["Конспект", "Задачи", "Ревью"] + [f"Свой вопрос {i}" for i in range(1, 8)]:
        sections.append(f"## {title}\n\n### Главное\n\n{SENTENCE}\n\n{body}\n\n> {SENTENCE}")
    return "\n\n".join(sections) + "\n"


# Acts, then waits frame by frame until the view is there, then one frame more; all
# in one script, so that no driver round trip is counted (and the page allows no
# evaluated strings: the action and the test are chosen by name).
DRAWN = """
const [action, target, what, value, done] = arguments;
const start = performance.now();
if (action === 'go') location.hash = target;
else document.querySelector(target).click();
const tests = {
  home: () => !!document.querySelector('#app .home'),
  boxes: () => document.querySelectorAll('[data-view] input[type=checkbox]').length >= value,
  first: () => document.querySelectorAll('[data-view] .tr-row').length > 0,
  rows: () => document.querySelectorAll('[data-view] .tr-row').length >= value,
  tab: () => document.querySelector('.tab.is-active')?.dataset.tab === value &&
             !!document.querySelector('[data-view]'),
};
// The longest gap between two frames once the first rows are on screen: how long
// the page stood still while the rest arrived.
let last = null, longest = 0;
const check = () => {
  const now = performance.now();
  if (last !== null) longest = Math.max(longest, now - last);
  if (tests.first() || what === 'boxes') last = now;
  if (!tests[what]()) { requestAnimationFrame(check); return; }
  requestAnimationFrame(() => done([performance.now() - start, longest]));
};
check();
"""


def drawn_after(w, action, target, what, value=None):
    """(ms until drawn, longest frame gap in ms)."""
    return tuple(w.js_async(DRAWN, action, target, what, value))


def four_hour_meeting(w, tmp):
    """The meeting's id: a four-hour, transcribed meeting, as the store would hold it."""
    audio = os.path.join(tmp, "talk.wav")
    subprocess.run(["sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", audio,
                    "synth", "5", "sine", "300"], check=True)
    mid = w.invoke("add_audio", {"path": audio})["id"]
    w.invoke("save_note", {"id": mid, "text": note_text()})
    for ms in MARKERS:
        w.invoke("add_marker", {"id": mid, "ms": ms, "text": "Отметка"})
    record = os.path.join(w.meetings_dir, mid, "meeting.json")
    with open(record) as f:
        meeting = json.load(f)
    meeting["audio"][0]["duration_ms"] = HOURS * 3600 * 1000
    meeting["transcribed_at"] = meeting["updated_at"]
    with open(record, "w") as f:
        json.dump(meeting, f, ensure_ascii=False)
    return mid


PIECES = 300
GAP_MS = 20
# "Сделать заново" on the summary, then the transcript tab while the answer streams:
# from there on, frame by frame until the answer has ended (the page turns to its
# tab), the longest frame, when every row was drawn, and the most rows drawn and the
# fewest once all were.
STREAMED = """
const [lines, done] = arguments;
const rows = () => document.querySelectorAll('[data-view] .tr-row').length;
const active = () => document.querySelector('.tab.is-active')?.dataset.tab;
document.querySelector('[data-remake]').click();
const wait = (test, then) => test() ? then() : requestAnimationFrame(() => wait(test, then));
wait(() => !!document.querySelector('[data-answer]'), () => {
  const start = performance.now();
  document.querySelector('.tab[data-tab="Расшифровка"]').click();
  let last = null, longest = 0, fewest = Infinity, most = 0, full = null;
  const check = () => {
    const now = performance.now();
    if (active() !== 'Расшифровка') {
      done({longest, fewest, most, full, streamed: now - start});
      return;
    }
    if (last !== null) longest = Math.max(longest, now - last);
    last = now;
    const drawn = rows();
    if (full === null && drawn >= lines) full = now - start;
    most = Math.max(most, drawn);
    if (full !== null) fewest = Math.min(fewest, drawn);
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
});
"""


def streaming(program):
    script = {"routes": [KEY_ROUTE, {"path": "/api/v1/chat/completions", "replies": [
        {"stream": [f"- Пункт {i}\n" for i in range(PIECES)], "gap_ms": GAP_MS}]}]}
    fake_server = os.path.join(os.path.dirname(program), "..", "tools", "fake_openrouter",
                               "dazo-fake-openrouter")
    with tempfile.TemporaryDirectory(prefix="dazo-bench-") as tmp, \
            FakeOpenRouter(fake_server, script) as fake, \
            DazoWindow(program, tmp, openrouter_url=fake.url) as w:
        w.wait_ready()
        w.invoke("set_openrouter_key", {"key": "sk-bench"})
        mid = four_hour_meeting(w, tmp)
        runs = []
        for _ in range(3):
            drawn_after(w, "go", f"#/m/{mid}/Конспект", "tab", "Конспект")
            runs.append(w.js_async(STREAMED, LINES + len(MARKERS)))
    for run in runs:
        if run["full"] is None:
            run["fewest"] = 0
    longest = max(run["longest"] for run in runs)
    print(f"summary streamed in {PIECES} pieces while the transcript tab is open: answer over in "
          f"median {statistics.median(run['streamed'] for run in runs):.0f} ms; longest frame meanwhile "
          f"{longest:.0f} ms over {len(runs)} runs; every row drawn after "
          f"median {statistics.median((run['full'] or 0) for run in runs):.0f} ms (0: never); rows drawn: at most "
          f"{max(run['most'] for run in runs)}, once all were at least {min(run['fewest'] for run in runs)}, "
          f"of {LINES + len(MARKERS)} (markers included)")


def main():
    program = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/app/dazo")
    with tempfile.TemporaryDirectory(prefix="dazo-bench-") as tmp, DazoWindow(program, tmp) as w:
        w.wait_ready()
        mid = four_hour_meeting(w, tmp)

        page = f"#/m/{mid}"
        opened, complete = [], []
        for _ in range(RUNS + 1):
            drawn_after(w, "go", "#/", "home")
            opened.append(drawn_after(w, "go", page, "first"))
            drawn_after(w, "go", "#/", "home")
            complete.append(drawn_after(w, "go", page, "rows", LINES))
        opened, complete = opened[1:], complete[1:]  # the first visit warms caches
        stall = max(gap for _, gap in complete)
        opened, complete = [t for t, _ in opened], [t for t, _ in complete]

        tabs = ["Конспект", "Задачи", "Свой вопрос 3", "Расшифровка"]
        switched = {tab: [] for tab in tabs}
        for _ in range(RUNS):
            for tab in tabs:
                switched[tab].append(drawn_after(w, "click", f'.tab[data-tab="{tab}"]', "tab", tab)[0])

    print(f"meeting page, {LINES} lines, 10 sections: first screen drawn: median "
          f"{statistics.median(opened):.0f} ms, max {max(opened):.0f} ms over {RUNS} visits "
          f"(target under 200 ms); every row drawn: median {statistics.median(complete):.0f} ms, "
          f"longest frame meanwhile {stall:.0f} ms")
    every = [t for times in switched.values() for t in times]
    for tab, times in switched.items():
        print(f"  tab {tab}: median {statistics.median(times):.0f} ms")
    print(f"tab switch: median {statistics.median(every):.0f} ms, max {max(every):.0f} ms "
          f"over {len(every)} switches (target under 200 ms)")
    streaming(program)
    long_section(program)


LONG_TASKS = 11000
PARAGRAPH = SENTENCE * 2


def long_section(program):
    """A 5 MB "Конспект", planted in the meeting's folder: ms until its first box
    is drawn, until every box is, and the longest frame meanwhile; medians of a
    few visits."""
    body = "\n\n".join(f"{PARAGRAPH} ({i})\n\n- [ ] Пункт {i}" for i in range(LONG_TASKS))
    note = f"## Расшифровка\n\n**00:00:01 Я:** {SENTENCE}\n\n## Конспект\n\n{body}\n"
    with tempfile.TemporaryDirectory(prefix="dazo-bench-") as tmp, DazoWindow(program, tmp) as w:
        w.wait_ready()
        w.driver.set_script_timeout(600)
        mid = w.transcribed_meeting(note)
        first, shown = [], []
        for _ in range(4):
            drawn_after(w, "go", "#/", "home")
            first.append(drawn_after(w, "go", f"#/m/{mid}/Конспект", "boxes", 1)[0])
            drawn_after(w, "go", "#/", "home")
            shown.append(drawn_after(w, "go", f"#/m/{mid}/Конспект", "boxes", LONG_TASKS))
        first, shown = first[1:], shown[1:]
    print(f"a {len(note.encode()) / 1e6:.1f} MB section, {LONG_TASKS} tasks: first box drawn: median "
          f"{statistics.median(first):.0f} ms; every box drawn: median "
          f"{statistics.median(t for t, _ in shown):.0f} ms; longest frame meanwhile: median "
          f"{statistics.median(g for _, g in shown):.0f} ms")


if __name__ == "__main__":
    main()
