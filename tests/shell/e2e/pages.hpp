// The pages the end-to-end scenarios serve over HTTP.
#pragma once

namespace quillet_e2e {

// The local server's page: admitted and refused commands, an event, a
// download, and a frame of another origin; it posts its findings to /report.
inline constexpr const char* SERVED_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>served</title></head>
<body>
<a id="dl" href="/files/report.pdf" download="report.pdf">report</a>
<iframe id="frame" src="__FRAME_URL__"></iframe>
<script>
(async () => {
  const v = window.__VELKO__;
  const r = {};
  const call = (name, args) => v.core.invoke(name, args).then((x) => ({ ok: true, value: x }), (e) => ({ ok: false, value: e }));
  try {
    r.shellGlobal = window.__QUILLET_SHELL__ || null;
    r.members = Object.keys(v).sort();
    r.ota = await call('ota_status');
    r.launcherStatus = await call('launcher_status', { url: 'velko://localhost/' });
    r.close = await call('plugin:window|close');
    r.exit = await call('plugin:app|exit', { code: 3 });
    r.updaterCheck = await call('plugin:updater|check');
    r.name = await call('plugin:app|name');
    r.innerSize = await call('plugin:window|inner_size');
    r.notImplemented = await call('plugin:window|activity_name');
    const heard = [];
    let heardOne;
    const first = new Promise((res) => { heardOne = res; });
    const unlisten = await v.event.listen('quillet://update-ready', (e) => { heard.push(e); heardOne(); });
    r.unlistenType = typeof unlisten;
    r.pending = await call('pending_update');
    await first;
    r.heard = heard;
    document.getElementById('dl').click();
  } catch (e) {
    r.failure = String(e && e.stack || e);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
})();
</script>
</body></html>
)HTML";

// A frame of another origin inside the served page: it must find no shell.
inline constexpr const char* FRAME_PAGE = R"HTML(<!doctype html>
<html><body><script>
  const r = { hasGlobal: typeof window.__VELKO__ !== 'undefined' };
  try { r.topGlobal = typeof window.top.__VELKO__; } catch (e) { r.topGlobal = 'blocked'; }
  try {
    window.top.dispatchEvent(new CustomEvent('__velko_call', { detail: '{}' }));
    r.dispatchToTop = 'allowed';
  } catch (e) { r.dispatchToTop = 'blocked'; }
  fetch('/frame-report', { method: 'POST', body: JSON.stringify(r) });
</script></body></html>
)HTML";

// A page of an origin the access table refuses: it tries to listen and counts
// whatever reaches it.
inline constexpr const char* REFUSED_PAGE = R"HTML(<!doctype html>
<html><body><script>
  let count = 0;
  window.addEventListener('__velko_event', () => { count++; });
  window.reportCount = () => fetch('/count', { method: 'POST', body: String(count) });
  window.__VELKO__.event.listen('quillet://update-ready', () => { count++; })
    .then(() => 'admitted', (e) => e)
    .then((res) => fetch('/refused-report', { method: 'POST', body: JSON.stringify({ listen: res }) }));
</script></body></html>
)HTML";

// Links to files that the web view cannot show, to a file whose suggested
// name begins with a dot, to a text file named by the link's download
// attribute and to an attachment whose name holds markup and a "/"; the
// scenario clicks them.
inline constexpr const char* DOWNLOADS_PAGE = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>downloads</title></head>
<body>
<a id="blob" href="/bin/blob.bin">blob</a>
<a id="env" href="/files/dotenv">env</a>
<a id="notes" href="/files/notes" download="notes.txt">notes</a>
<a id="plan" href="/files/plan">plan</a>
<script>fetch('/ready');</script>
</body></html>
)HTML";

}  // namespace quillet_e2e
