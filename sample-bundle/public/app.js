// The sample page: shows its version and the launcher's bundle store, and
// offers the pending bundle update and a waiting launcher update. Inside
// Quillet the shell's global object provides `core.invoke` (call a launcher
// command) and `event.listen` (subscribe to a launcher event); opened in a
// plain browser the page shows only what its own server knows.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const shell = window.__QUILLET_SHELL__ || null;
  const velko = window.__VELKO__;
  const launcher =
    velko && velko.core && typeof velko.core.invoke === 'function' && velko.event && typeof velko.event.listen === 'function'
      ? velko
      : null;

  // The window's title bar lies over the page: give the window buttons room
  // and let the top strip move the window.
  if (shell && shell.titleBar === 'overlay') {
    document.body.classList.add('overlay');
    const strip = document.querySelector('.drag');
    strip.setAttribute('data-velko-drag-region', '');
    strip.hidden = false;
  }

  fetch('/api/health', { cache: 'no-store' })
    .then((response) => response.json())
    .then((health) => {
      $('version').textContent = (health.data && health.data.bundleVersion) || 'unknown';
    })
    .catch(() => {
      $('version').textContent = 'unknown';
    });

  if (!launcher) {
    $('outside').hidden = false;
    return;
  }

  // Both answer promises; wrapping keeps a plain return value working too.
  const invoke = (command) => Promise.resolve().then(() => launcher.core.invoke(command));
  const listen = (event, handler) => Promise.resolve().then(() => launcher.event.listen(event, handler));

  // A failed command answers its error text; show it as it is.
  function showError(error) {
    const text = typeof error === 'string' ? error : (error && error.message) || String(error);
    $('error').textContent = text;
    $('error').hidden = false;
  }

  function clearError() {
    $('error').hidden = true;
    $('error').textContent = '';
  }

  function text(value) {
    return value === null || value === undefined ? '–' : String(value);
  }

  function showBundleUpdate(version) {
    if (!version) {
      $('bundle-update').hidden = true;
      return;
    }
    $('bundle-update-version').textContent = version;
    $('bundle-update').hidden = false;
  }

  function showAppUpdate(version) {
    if (!version) return;
    $('app-update-version').textContent = version;
    $('app-update').hidden = false;
  }

  async function refreshStore() {
    try {
      const status = await invoke('ota_status');
      $('active-version').textContent = text(status.activeVersion);
      $('pending-version').textContent = text(status.pendingVersion);
      $('active-path').textContent = text(status.activePath);
      $('manifest-url').textContent = text(status.manifestUrl);
      $('store').hidden = false;
      const pending = status.pendingVersion && status.pendingVersion !== status.activeVersion ? status.pendingVersion : null;
      showBundleUpdate(pending);
    } catch (error) {
      showError(error);
    }
  }

  $('refresh').addEventListener('click', () => {
    clearError();
    refreshStore();
  });

  $('apply').addEventListener('click', async () => {
    clearError();
    $('apply').disabled = true;
    try {
      // On success Quillet restarts the server on the new bundle and reloads
      // this window; nothing more to do here.
      await invoke('apply_pending_update');
    } catch (error) {
      showError(error);
      refreshStore();
    } finally {
      $('apply').disabled = false;
    }
  });

  $('restart').addEventListener('click', async () => {
    clearError();
    $('restart').disabled = true;
    try {
      await invoke('restart_to_update');
    } catch (error) {
      showError(error);
    } finally {
      $('restart').disabled = false;
    }
  });

  listen('quillet://update-ready', (event) => {
    showBundleUpdate(event.payload && event.payload.version);
    refreshStore();
  }).catch(showError);
  listen('quillet://app-update-ready', (event) => {
    showAppUpdate(event.payload && event.payload.version);
  }).catch(showError);

  refreshStore();
  // A launcher update may have been installed before this page loaded.
  invoke('app_update_ready')
    .then(showAppUpdate)
    .catch(() => {});
})();
