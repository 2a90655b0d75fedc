import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { fakeClock, installCore, installPage, meeting, settle } from './support.js';

installPage();
const track = [{ file: 'audio.wav', speaker: { kind: 'unknown' }, duration_ms: 120000 }];
const meetings = [
  meeting({ id: '3', title: 'Планёрка', audio: track, transcribed_at: null }),
  meeting({ id: '2', title: 'Разбор', audio: track, transcribed_at: '2026-12-19T11:00:00Z' }),
  meeting({ id: '1', title: 'Идёт сейчас', audio: track, recording: true }),
  meeting({ id: '0', title: 'Пустая' }),
];
const core = installCore({ list_meetings: meetings, get_settings: { openrouter_key: 'sk-…abcd' }, recorder_status: null });
const links = await import('../src/shell/links.js');
const routes = await import('../src/shell/routes.js');
const shell = await import('../src/shell/shell.js');
const { drawerHtml, filterDrawer, closeDrawer } = await import('../src/shell/drawer.js');
const { crumbsHtml, setCrumbTitle } = await import('../src/shell/crumbs.js');
const { liveBadgeHtml } = await import('../src/shell/live.js');
const { runningJobs } = await import('../src/state/jobs.js');
const { recordingState } = await import('../src/state/recording.js');

after(shell.bindShell());

const drawer = () => document.querySelector('.drawer');
const current = () => [...document.querySelectorAll('#drawer [aria-current="page"]')].map((link) => link.textContent);

describe('routes', () => {
  test('splitRoute and parseRoute', () => {
    const cases = [
      ['', { section: '', id: null, tab: null }, { section: '', id: null }],
      ['#/', { section: '', id: null, tab: null }, { section: '', id: null }],
      ['#/new', { section: 'new', id: null, tab: null }, { section: 'new', id: null }],
      ['#settings', { section: 'settings', id: null, tab: null }, { section: 'settings', id: null }],
      ['#/m', { section: 'm', id: null, tab: null }, { section: 'm', id: null }],
      ['#/m/20261219-100000', { section: 'm', id: '20261219-100000', tab: null }, { section: 'm', id: '20261219-100000' }],
      ['#/m/a%20b/%D0%97%D0%B0%D0%B4%D0%B0%D1%87%D0%B8', { section: 'm', id: 'a b', tab: 'Задачи' }, { section: 'm', id: 'a b' }],
      ['#/m/%E0%A4%A', { section: 'm', id: '%E0%A4%A', tab: null }, { section: 'm', id: '%E0%A4%A' }],
      ['#/x/y', { section: 'x', id: 'y', tab: null }, { section: 'x', id: null }],
    ];
    for (const [fragment, split, parsed] of cases) {
      assert.deepEqual(links.splitRoute(fragment), split, fragment);
      assert.deepEqual(links.parseRoute(fragment), parsed, fragment);
    }
  });

  test('each fragment shows its view and marks its menu entry', async () => {
    await shell.refreshShell();
    const cases = [
      ['', '.home', ['Главная']],
      ['#/', '.home', ['Главная']],
      ['#/unknown', '.home', []],
      ['#/m', '.home', []],
      ['#/m/', '.home', []],
      ['#/new', '.page', ['Записать встречу']],
      ['#/settings', '.page', ['Настройки']],
      ['#/m/2/Задачи', '.page', ['Разбор']],
    ];
    for (const [fragment, view, marked] of cases) {
      history.replaceState(null, '', fragment || '#');
      await routes.route();
      await settle();
      assert.ok(document.querySelector(`#app > ${view}`), fragment);
      assert.deepEqual(current(), marked, fragment);
    }
  });

  test('a failing view shows its error inside a page block', async () => {
    core.replies.list_meetings = () => Promise.reject('Папка встреч недоступна.');
    history.replaceState(null, '', '#/');
    await routes.route();
    assert.equal(document.querySelector('#app > .page > p.error').textContent, 'Папка встреч недоступна.');
    core.replies.list_meetings = meetings;
  });
});

describe('drawer', () => {
  const route = { section: 'm', id: '2' };
  test('meeting rows carry the first mark that applies', () => {
    const jobs = new Map([['2', { kind: 'command' }], ['1', { kind: 'transcribe' }], ['0', { kind: 'transcribe' }]]);
    const holder = document.createElement('div');
    holder.innerHTML = drawerHtml({ route, recording: null, meetings, jobs });
    const rows = [...holder.querySelectorAll('[data-rec-row]')];
    assert.deepEqual(
      rows.map((row) => [row.getAttribute('href'), row.title, row.lastElementChild.className, row.lastElementChild.textContent]),
      [
        ['#/m/3', 'Планёрка', 'mn-dot', ''],
        ['#/m/2', 'Разбор', 'mn-count', 'ИИ'],
        ['#/m/1', 'Идёт сейчас', 'mn-count', 'запись'],
        ['#/m/0', 'Пустая', 'mn-count', 'расшифровка'],
      ],
    );
    assert.equal(rows[1].getAttribute('aria-current'), 'page');
    assert.equal(rows[2].lastElementChild.hasAttribute('data-strong'), true);
    holder.innerHTML = drawerHtml({ route, recording: null, meetings: [], jobs });
    assert.equal(holder.querySelector('.drawer-empty').textContent, 'Записей пока нет.');
  });

  test('a recording replaces the new-recording link; a title is escaped', () => {
    const holder = document.createElement('div');
    const recording = { meeting_id: '1', paused: true, position_ms: 3723000 };
    recordingState.recording = recording;
    const hostile = [meeting({ id: '9', title: '<img src=x onerror=alert(1)>' })];
    holder.innerHTML = drawerHtml({ route: { section: 'new', id: null }, recording, meetings: hostile, jobs: new Map() });
    const entry = holder.querySelector('a[href="#/m/1"]');
    assert.equal(entry.querySelector('.mn-label').textContent, 'Запись на паузе');
    assert.equal(entry.querySelector('[data-drawer-timer]').textContent, '01:02:03');
    assert.equal(holder.querySelector('a[href="#/new"]'), null);
    assert.equal(holder.querySelector('img'), null);
    assert.equal(holder.querySelector('[data-rec-row] .mn-label').textContent, '<img src=x onerror=alert(1)>');
    recordingState.recording = null;
  });

  test('the filter hides rows that do not hold the text and survives re-rendering', async () => {
    history.replaceState(null, '', '#/');
    await shell.refreshShell();
    filterDrawer('  РАЗ ');
    assert.deepEqual([...document.querySelectorAll('[data-rec-row]')].map((row) => row.hidden), [true, false, true, true]);
    document.querySelector('[data-rec-search]').click();
    const field = document.querySelector('[data-rec-filter]');
    assert.equal(field.hidden, false);
    field.value = 'пл';
    field.dispatchEvent(new window.Event('input', { bubbles: true }));
    runningJobs.set('3', { kind: 'transcribe', stage: 'speech', done: 0, total: 0, lines: [] });
    shell.renderShell();
    const rows = [...document.querySelectorAll('[data-rec-row]')];
    assert.deepEqual(rows.map((row) => row.hidden), [false, true, true, true]);
    assert.equal(rows[0].querySelector('.mn-count').textContent, 'расшифровка');
    assert.equal(document.querySelector('[data-rec-filter]').value, 'пл');
    runningJobs.delete('3');
    document.querySelector('[data-rec-search]').click();
    assert.deepEqual([...document.querySelectorAll('[data-rec-row]')].map((row) => row.hidden), [false, false, false, false]);
    assert.equal(document.querySelector('[data-rec-filter]').value, 'пл');
  });

  test('closing waits for the animation, at most 260 ms, and ignores a second close', () => {
    const clock = fakeClock();
    try {
      drawer().open = true;
      closeDrawer(drawer());
      closeDrawer(drawer());
      assert.equal(drawer().classList.contains('is-closing'), true);
      clock.tick(259);
      assert.equal(drawer().open, true);
      clock.tick(1);
      assert.deepEqual([drawer().open, drawer().classList.contains('is-closing')], [false, false]);
      drawer().open = true;
      closeDrawer(drawer());
      const body = document.getElementById('drawer');
      body.dispatchEvent(new window.Event('animationend', { bubbles: true }));
      assert.equal(drawer().open, false);
      drawer().open = true;
      closeDrawer(drawer(), true);
      assert.deepEqual([drawer().open, drawer().classList.contains('is-closing')], [false, false]);
    } finally {
      clock.restore();
    }
  });

  test('Escape, outside clicks, the backdrop, the burger, the close button and a route change close it', async () => {
    shell.shellState.reducedMotion = true;
    const closers = [
      () => document.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape' })),
      () => document.getElementById('app').click(),
      () => drawer().click(),
      () => document.querySelector('.hdr-burger').click(),
      () => document.querySelector('[data-drawer-close]').click(),
      () => window.dispatchEvent(new window.Event('hashchange')),
    ];
    for (const close of closers) {
      drawer().open = true;
      close();
      assert.equal(drawer().open, false, String(close));
    }
    drawer().open = true;
    document.querySelector('.drawer-home').dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true }));
    assert.equal(drawer().open, true);
    shell.shellState.reducedMotion = false;
    drawer().open = false;
  });
});

describe('header', () => {
  test('crumbs name the page', () => {
    const text = (route) => {
      const holder = document.createElement('div');
      holder.innerHTML = crumbsHtml(route);
      return [...holder.children].map((child) => `${child.className}:${child.textContent}`);
    };
    assert.deepEqual(text({ section: '' }), ['hdr-crumb hdr-crumb-strong:Zandrik Dazo']);
    assert.deepEqual(text({ section: 'settings' }), ['hdr-crumb:Zandrik Dazo', 'hdr-slash:/', 'hdr-crumb hdr-crumb-strong:Настройки']);
    assert.deepEqual(text({ section: 'new' }).at(-1), 'hdr-crumb hdr-crumb-strong:Новая запись');
    assert.deepEqual(text({ section: 'm' }), ['hdr-crumb hdr-crumb-strong:Zandrik Dazo']);
    history.replaceState(null, '', '#/m/2');
    setCrumbTitle('<Разбор>');
    assert.equal(document.querySelector('#crumbs [aria-current="page"]').textContent, '<Разбор>');
    setCrumbTitle(null);
  });

  test('the live badge shows the recording and its pause', () => {
    assert.equal(liveBadgeHtml(null), '');
    const holder = document.createElement('div');
    recordingState.recording = { meeting_id: 'a/b', paused: true, position_ms: 61000 };
    holder.innerHTML = liveBadgeHtml(recordingState.recording);
    recordingState.recording = null;
    const badge = holder.querySelector('a.hdr-live');
    assert.equal(badge.getAttribute('href'), '#/m/a%2Fb');
    assert.equal(badge.querySelector('.dot').className, 'dot dot-live is-paused');
    assert.equal(badge.textContent, 'Пауза00:01:01');
  });

  test('the header clocks are rewritten every second while a recording runs', async () => {
    recordingState.recording = { meeting_id: '1', paused: true, position_ms: 1000 };
    shell.renderShell();
    recordingState.recording.position_ms = 5000;
    await new Promise((resolve) => setTimeout(resolve, 1100));
    assert.equal(document.querySelector('[data-hdr-timer]').textContent, '00:00:05');
    assert.equal(document.querySelector('[data-drawer-timer]').textContent, '00:00:05');
    recordingState.recording = null;
  });
});
