// The settings page: the OpenRouter key, the models and language of transcription
// and AI, and the meetings folder with its move.
import { api, files } from '../core/bridge.js';
import { askYesNo } from '../state/ask.js';
import { errorText, escapeHtml, requireElement, withBusyButton } from '../state/format.js';
import { splitRoute } from '../shell/links.js';

export const sttModels = Object.freeze([
  { id: 'openai/whisper-large-v3', label: 'Точнее — полная модель Whisper' },
  { id: 'openai/whisper-large-v3-turbo', label: 'Быстрее и дешевле — Whisper turbo' },
]);

const languages = Object.freeze([
  { value: 'ru', label: 'Русский' },
  { value: 'en', label: 'Английский' },
  { value: '', label: 'Определять самому' },
]);

const keyPage = 'https://openrouter.ai/keys';

function option(value, label, selected) {
  return `<option value="${escapeHtml(value)}"${selected ? ' selected' : ''}>${escapeHtml(label)}</option>`;
}

export function sttModelOptions(current) {
  const rows = sttModels.map((model) => option(model.id, model.label, model.id === current));
  if (!sttModels.some((model) => model.id === current)) rows.push(option(current, `Другая: ${current}`, true));
  return rows.join('');
}

function languageOptions(current) {
  return languages.map((language) => option(language.value, language.label, language.value === current)).join('');
}

export function keyInfoText(info) {
  const parts = ['Ключ работает'];
  if (info?.limit_remaining != null) parts.push(`остаток лимита $${Number(info.limit_remaining).toFixed(2)}`);
  if (info?.usage != null) parts.push(`потрачено $${Number(info.usage).toFixed(2)}`);
  if (info?.is_free_tier === true) parts.push('бесплатный уровень');
  return parts.join(' · ');
}

export function showStatus(line, text, ok) {
  line.textContent = text;
  line.className = ok ? 'ok' : 'error';
  line.hidden = false;
}

export function keyBox(view) {
  let body;
  if (view.openrouter_key != null) {
    body =
      `<p>Сохранён: <code>${escapeHtml(view.openrouter_key)}</code></p>` +
      '<div class="actions"><button type="button" class="ui-btn" data-check-key>Проверить</button>' +
      '<button type="button" class="link-btn link-danger" data-delete-key>Удалить ключ</button></div>';
  } else {
    body =
      '<form class="field" data-key-form><label for="or-key">Ключ</label>' +
      '<input id="or-key" class="input" name="key" type="password" autocomplete="off" spellcheck="false" required placeholder="sk-or-v1-…">' +
      '<p class="field-hint">Через ключ идут расшифровка и команды ИИ; платишь OpenRouter напрямую. ' +
      'Ключ проверяется при сохранении и хранится в хранилище паролей системы, не в файлах. ' +
      `<a href="${keyPage}" target="_blank" rel="noreferrer">Где взять ключ</a></p>` +
      '<div class="actions"><button type="submit" class="ui-btn">Сохранить ключ</button></div></form>';
  }
  return (
    '<section class="box" data-key-box><div class="box-head"><h2>Ключ OpenRouter</h2></div>' +
    `<div class="box-body">${body}<p data-key-status hidden></p></div></section>`
  );
}

function settingsFormHtml(settings) {
  return (
    '<form class="box" data-settings><div class="box-head"><h2>Расшифровка и ИИ</h2></div><div class="box-body">' +
    '<div class="field"><label for="lang">Язык встреч</label>' +
    `<select id="lang" class="input" name="language">${languageOptions(settings.language)}</select>` +
    '<p class="field-hint">Когда язык задан, речь распознаётся точнее.</p></div>' +
    '<div class="field"><label for="m-stt">Точность распознавания</label>' +
    `<select id="m-stt" class="input" name="stt_model">${sttModelOptions(settings.stt_model)}</select>` +
    '<p class="field-hint">Полная модель точнее, turbo — быстрее и дешевле.</p></div>' +
    '<details class="advanced"><summary class="small">Модель ИИ для результатов</summary>' +
    '<div class="field"><label for="m-ai">Модель OpenRouter для конспекта, задач и своих запросов</label>' +
    `<input id="m-ai" class="input" name="ai_model" value="${escapeHtml(settings.ai_model)}" required spellcheck="false">` +
    '</div></details>' +
    '<p data-settings-status hidden></p>' +
    '<div class="actions"><button type="submit" class="ui-btn">Сохранить</button></div></div></form>'
  );
}

function folderBoxHtml(view) {
  const differs = String(view.meetings_dir) !== String(view.default_meetings_dir);
  return (
    '<section class="box"><div class="box-head"><h2>Где хранить записи</h2></div><div class="box-body">' +
    '<p class="small">Здесь лежат звук (WAV), расшифровки и результаты — по папке на запись.</p>' +
    `<code class="path" data-storage>${escapeHtml(view.meetings_dir)}</code>` +
    '<div class="actions"><button type="button" class="link-btn" data-pick-folder>Выбрать другую папку…</button>' +
    '<button type="button" class="link-btn" data-open-folder>Открыть папку</button>' +
    (differs ? '<button type="button" class="link-btn" data-default-folder>Вернуть папку по умолчанию</button>' : '') +
    '</div><p class="small muted">При смене папки все записи переносятся в новую.</p>' +
    '<p data-storage-status hidden></p></div></section>'
  );
}

export function settingsHtml(view) {
  return (
    '<div class="page"><div class="page-head"><h1>Настройки</h1></div>' +
    `${keyBox(view)}${settingsFormHtml(view.settings ?? {})}${folderBoxHtml(view)}</div>`
  );
}

// The view takes no page scope: a reply that comes after the user has left the page
// must not paint it over the page now shown.
const stillShown = () => splitRoute().section === 'settings';

// Renders the page and binds it; resolves to its status lines, or to null when the
// page is no longer the one shown.
export async function settingsView(root) {
  const view = await api.getSettings();
  if (!stillShown()) return null;
  root.innerHTML = settingsHtml(view);
  const page = {
    keyStatus: requireElement(root, '[data-key-status]'),
    storageStatus: requireElement(root, '[data-storage-status]'),
  };
  bindKey(root, page);
  bindFolder(root, page);
  bindSettingsForm(root);
  return page;
}

// A named field's value as text, the empty text when the form has no such field.
function fieldValue(form, name) {
  return String(form.elements.namedItem(name)?.value ?? '');
}

function bindKey(root, page) {
  const form = root.querySelector('[data-key-form]');
  form?.addEventListener('submit', async (event) => {
    event.preventDefault();
    const key = fieldValue(form, 'key');
    try {
      const info = await withBusyButton(form.querySelector('[type="submit"]'), 'Проверяю…', () =>
        api.setOpenrouterKey(key),
      );
      const fresh = await settingsView(root);
      if (fresh) showStatus(fresh.keyStatus, keyInfoText(info), true);
    } catch (error) {
      showStatus(page.keyStatus, errorText(error), false);
    }
  });
  const check = root.querySelector('[data-check-key]');
  check?.addEventListener('click', async () => {
    try {
      const info = await withBusyButton(check, 'Проверяю…', () => api.checkOpenrouterKey());
      showStatus(page.keyStatus, keyInfoText(info), true);
    } catch (error) {
      showStatus(page.keyStatus, errorText(error), false);
    }
  });
  root.querySelector('[data-delete-key]')?.addEventListener('click', async () => {
    if (!(await askYesNo('Удалить ключ OpenRouter с этого компьютера?'))) return;
    try {
      await api.deleteOpenrouterKey();
      await settingsView(root);
    } catch (error) {
      showStatus(page.keyStatus, errorText(error), false);
    }
  });
}

function bindFolder(root, page) {
  root.querySelector('[data-pick-folder]')?.addEventListener('click', async () => {
    let path;
    try {
      path = await files.pickFolder();
    } catch (error) {
      showStatus(page.storageStatus, errorText(error), false);
      return;
    }
    if (path) await changeStorage(root, page, path);
  });
  root.querySelector('[data-default-folder]')?.addEventListener('click', () => changeStorage(root, page, null));
  root.querySelector('[data-open-folder]')?.addEventListener('click', async () => {
    try {
      await api.openFolder(null);
    } catch (error) {
      showStatus(page.storageStatus, errorText(error), false);
    }
  });
}

export async function changeStorage(root, page, path) {
  page.storageStatus.hidden = true;
  let moved = null;
  try {
    moved = await api.setStorageDir(path);
    const fresh = await settingsView(root);
    if (fresh) showStatus(fresh.storageStatus, 'Папка изменена, записи перенесены', true);
  } catch (error) {
    // The meetings have moved even when the page could not be read again: the path
    // shown must be the folder in use, not the one before.
    if (moved !== null) {
      const shown = root.querySelector('[data-storage]');
      if (shown) shown.textContent = String(moved);
    }
    showStatus(page.storageStatus, errorText(error), false);
  }
}

function bindSettingsForm(root) {
  const form = root.querySelector('[data-settings]');
  const status = requireElement(root, '[data-settings-status]');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const edited = {
      ai_model: fieldValue(form, 'ai_model').trim(),
      stt_model: fieldValue(form, 'stt_model').trim(),
      language: fieldValue(form, 'language'),
    };
    try {
      await withBusyButton(form.querySelector('[type="submit"]'), 'Сохраняю…', async () => {
        // What this form does not edit is taken from the file as it is now: a folder
        // change made since the page was drawn must not be written back to the old one.
        const { settings } = await api.getSettings();
        await api.saveSettings({
          ...edited,
          warning_text: settings.warning_text,
          storage_dir: settings.storage_dir,
        });
      });
      showStatus(status, 'Сохранено', true);
    } catch (error) {
      showStatus(status, errorText(error), false);
    }
  });
}
