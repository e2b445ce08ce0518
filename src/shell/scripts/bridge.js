(function () {
  'use strict';
  if (window.__velkoDeliver) return;
  var bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  var token = Array.prototype.map.call(bytes, function (b) { return ('0' + b.toString(16)).slice(-2); }).join('');
  var channel = window.webkit.messageHandlers.velko;
  function toPage(type, detail) { window.dispatchEvent(new CustomEvent(type, { detail: detail })); }
  window.addEventListener('__velko_call', function (e) {
    if (typeof e.detail !== 'string') return;
    var msg;
    try { msg = JSON.parse(e.detail); } catch (_) { return; }
    if (!msg || typeof msg !== 'object') return;
    var sent = JSON.stringify({
      cmd: String(msg.cmd), args: msg.args === undefined ? {} : msg.args, callback: String(msg.callback),
      key: String(msg.key), url: location.href, token: token
    });
    channel.postMessage(sent).then(function (reply) {
      if (typeof reply === 'string') toPage('__velko_answer', reply);
    }, function () { /* dropped calls get no answer */ });
  });
  window.__velkoDeliver = function (t, detail) { if (t === token) toPage('__velko_event', detail); };
})();
