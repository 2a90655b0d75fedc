// The window's own test page: it shows whether the native core answers.
const status = document.getElementById('status');
const core = window.__DAZO__;
if (!core) {
  status.textContent = 'Zandrik Dazo запущен без ядра';
} else {
  core
    .invoke('recorder_status', {})
    .then(() => {
      status.textContent = 'Ядро отвечает. Интерфейс появится в следующей сборке.';
      document.body.dataset.core = 'ready';
    })
    .catch((e) => {
      status.textContent = String(e);
      document.body.dataset.core = 'failed';
    });
}
