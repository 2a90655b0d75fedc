import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { installCore, installPage, settle } from './support.js';

installPage({ url: 'http://localhost/#/settings' });
const defaults = {
  ai_model: 'anthropic/claude-opus-5.5',
  stt_model: 'openai/whisper-large-v3',
  language: 'ru',
  warning_text: 'предупреждение',
  storage_dir: '',
};
// The fake core keeps its own settings, key and folder, as the real one does.
const disk = { settings: { ...defaults }, key: null, dir: '/data/meetings' };
const view = () => ({
  settings: { ...disk.settings },
  openrouter_key: disk.key,
  meetings_dir: disk.dir,
  default_meetings_dir: '/data/meetings',
  capture_supported: true,
});
const core = installCore({
  get_settings: () => view(),
  save_settings: ({ settings }) => {
    disk.settings = { ...settings };
    return null;
  },
  set_openrouter_key: ({ key }) => {
    if (key !== 'sk-or-v1-good-key-1234') throw 'Ключ не подошёл: OpenRouter его не принял';
    disk.key = 'sk-or-v1…1234';
    return { label: 'x', limit_remaining: 4.5, usage: 1.234, is_free_tier: true };
  },
  check_openrouter_key: { label: 'x', limit_remaining: null, usage: null, is_free_tier: false },
  delete_openrouter_key: () => {
    disk.key = null;
    return null;
  },
  set_storage_dir: ({ path }) => {
    disk.dir = path ?? '/data/meetings';
    disk.settings.storage_dir = path ?? '';
    return disk.dir;
  },
  open_folder: () => {
    throw 'Нет такого файла или каталога';
  },
});
const settings = await import('../src/views/settings.js');

const root = document.getElementById('app');
const $ = (selector) => root.querySelector(selector);
let answer = false;
window.confirm = () => answer;

async function open() {
  history.replaceState(null, '', '#/settings');
  await settings.settingsView(root);
}

function submit(form) {
  form.dispatchEvent(new window.Event('submit', { cancelable: true }));
}

async function until(check) {
  for (let i = 0; i < 50 && !check(); i++) await settle();
  assert.ok(check());
}

const status = (selector) => {
  const line = $(selector);
  return line.hidden ? null : [line.className, line.textContent];
};

describe('settings helpers', () => {
  test('keyInfoText', () => {
    const cases = [
      [{ limit_remaining: null, usage: null, is_free_tier: false }, 'Ключ работает'],
      [{}, 'Ключ работает'],
      [
        { limit_remaining: 4.5, usage: 1.234, is_free_tier: true },
        'Ключ работает · остаток лимита $4.50 · потрачено $1.23 · бесплатный уровень',
      ],
      [{ limit_remaining: 0, usage: null, is_free_tier: false }, 'Ключ работает · остаток лимита $0.00'],
    ];
    for (const [info, text] of cases) assert.equal(settings.keyInfoText(info), text);
  });

  test('sttModelOptions offers a model of its own as a third, selected row', () => {
    const options = (current) => {
      const select = document.createElement('select');
      select.innerHTML = settings.sttModelOptions(current);
      return [[...select.options].map((o) => [o.value, o.textContent]), select.value];
    };
    assert.deepEqual(options('openai/whisper-large-v3-turbo'), [
      [
        ['openai/whisper-large-v3', 'Точнее — полная модель Whisper'],
        ['openai/whisper-large-v3-turbo', 'Быстрее и дешевле — Whisper turbo'],
      ],
      'openai/whisper-large-v3-turbo',
    ]);
    const [rows, value] = options('x/<y>"');
    assert.deepEqual(rows[2], ['x/<y>"', 'Другая: x/<y>"']);
    assert.equal(value, 'x/<y>"');
  });
});

describe('settings page', () => {
  test('renders the stored settings; a save keeps an unknown model and sends the rest as stored', async () => {
    disk.settings = { ...defaults, stt_model: 'my/model', language: 'de', ai_model: 'a/b' };
    await open();
    assert.equal($('h1').textContent, 'Настройки');
    assert.equal($('#m-stt').value, 'my/model');
    // A language the select does not offer shows, and saves, the first option.
    assert.equal($('#lang').value, 'ru');
    assert.equal($('#m-ai').value, 'a/b');
    assert.equal($('[data-storage]').textContent, '/data/meetings');
    assert.equal($('[data-default-folder]'), null);
    assert.equal($('details.advanced').open, false);
    $('#m-ai').value = '  c/d  ';
    submit($('[data-settings]'));
    await until(() => status('[data-settings-status]'));
    assert.deepEqual(status('[data-settings-status]'), ['ok', 'Сохранено']);
    assert.deepEqual(disk.settings, {
      ai_model: 'c/d', stt_model: 'my/model', language: 'ru', warning_text: 'предупреждение', storage_dir: '',
    });
    disk.settings = { ...defaults };
  });

  test('a refused save shows the core text and keeps what was typed', async () => {
    await open();
    const saved = core.replies.save_settings;
    core.replies.save_settings = () => {
      throw 'модель ИИ не задана';
    };
    $('#m-ai').value = '   ';
    submit($('[data-settings]'));
    await until(() => status('[data-settings-status]'));
    assert.deepEqual(status('[data-settings-status]'), ['error', 'модель ИИ не задана']);
    assert.equal($('#m-ai').value, '   ');
    assert.equal($('[data-settings] [type="submit"]').disabled, false);
    core.replies.save_settings = saved;
  });

  test('key: a refused key stays unstored, a good one turns the box; check; delete asks first', async () => {
    await open();
    $('#or-key').value = 'sk-or-v1-bad';
    submit($('[data-key-form]'));
    await until(() => status('[data-key-status]'));
    assert.deepEqual(status('[data-key-status]'), ['error', 'Ключ не подошёл: OpenRouter его не принял']);
    assert.equal($('#or-key').value, 'sk-or-v1-bad');
    assert.equal($('#or-key').type, 'password');

    $('#or-key').value = 'sk-or-v1-good-key-1234';
    submit($('[data-key-form]'));
    await until(() => $('[data-check-key]') && status('[data-key-status]'));
    assert.equal($('[data-key-box] code').textContent, 'sk-or-v1…1234');
    assert.deepEqual(status('[data-key-status]'), [
      'ok', 'Ключ работает · остаток лимита $4.50 · потрачено $1.23 · бесплатный уровень',
    ]);
    assert.equal(root.innerHTML.includes('good-key'), false);

    $('[data-check-key]').click();
    await until(() => status('[data-key-status]')?.[1] === 'Ключ работает');

    answer = false;
    $('[data-delete-key]').click();
    await settle();
    assert.equal(disk.key, 'sk-or-v1…1234');
    assert.ok($('[data-check-key]'));
    answer = true;
    $('[data-delete-key]').click();
    await until(() => $('[data-key-form]'));
    assert.equal(disk.key, null);
  });

  test('the folder: pick, go back to the default, a cancelled picker, a failing open', async () => {
    await open();
    core.replies['plugin:dialog|open'] = null;
    core.calls.length = 0;
    $('[data-pick-folder]').click();
    await settle();
    assert.deepEqual(core.commands(), []);

    core.replies['plugin:dialog|open'] = '/mnt/другая';
    $('[data-pick-folder]').click();
    await until(() => status('[data-storage-status]'));
    assert.deepEqual(status('[data-storage-status]'), ['ok', 'Папка изменена, записи перенесены']);
    assert.equal($('[data-storage]').textContent, '/mnt/другая');
    assert.ok($('[data-default-folder]'));

    $('[data-open-folder]').click();
    await until(() => status('[data-storage-status]')?.[0] === 'error');
    assert.equal(status('[data-storage-status]')[1], 'Нет такого файла или каталога');

    $('[data-default-folder]').click();
    await until(() => !$('[data-default-folder]'));
    assert.equal($('[data-storage]').textContent, '/data/meetings');
    assert.deepEqual(core.calls.filter((c) => c.cmd === 'set_storage_dir').map((c) => c.args), [
      { path: '/mnt/другая' }, { path: null },
    ]);
  });

  test('a refused move keeps the page and shows the refusal', async () => {
    await open();
    const move = core.replies.set_storage_dir;
    core.replies.set_storage_dir = () => {
      throw 'Сначала останови запись';
    };
    core.replies['plugin:dialog|open'] = '/mnt/x';
    $('[data-pick-folder]').click();
    await until(() => status('[data-storage-status]'));
    assert.deepEqual(status('[data-storage-status]'), ['error', 'Сначала останови запись']);
    assert.equal($('[data-storage]').textContent, '/data/meetings');
    core.replies.set_storage_dir = move;
  });

  test('a move whose page cannot be read again still shows the folder in use, and a save keeps it', async () => {
    await open();
    const read = core.replies.get_settings;
    let reads = 0;
    core.replies.get_settings = () => {
      reads += 1;
      if (reads === 1) throw 'хранилище ключей ОС: недоступно';
      return read();
    };
    core.replies['plugin:dialog|open'] = '/mnt/новая';
    $('[data-pick-folder]').click();
    await until(() => status('[data-storage-status]'));
    assert.deepEqual(status('[data-storage-status]'), ['error', 'хранилище ключей ОС: недоступно']);
    assert.equal($('[data-storage]').textContent, '/mnt/новая');
    // The form of the old rendering must not write the old folder back.
    submit($('[data-settings]'));
    await until(() => status('[data-settings-status]'));
    assert.equal(disk.settings.storage_dir, '/mnt/новая');
    core.replies.get_settings = read;
    core.replies.set_storage_dir({ path: null });
  });

  test('a reply that arrives after the user has left paints nothing', async () => {
    history.replaceState(null, '', '#/settings');
    root.innerHTML = '<p>другая страница</p>';
    const pending = settings.settingsView(root);
    history.replaceState(null, '', '#/');
    assert.equal(await pending, null);
    assert.equal(root.textContent, 'другая страница');
  });
});
