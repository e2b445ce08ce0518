// Runs the shell's page scripts in Node with a minimal window and document, the
// way a web view would, and prints what happened as one JSON object.
'use strict';
const vm = require('vm');
const fs = require('fs');
const [apiFile, bridgeFile, logFile, notificationFile, updaterFile] = process.argv.slice(2);
const read = (f) => fs.readFileSync(f, 'utf8');
const out = {};
const tick = () => new Promise((r) => setImmediate(r));

class Node extends EventTarget {
  constructor(attrs) { super(); this.attrs = attrs || {}; }
  hasAttribute(n) { return Object.prototype.hasOwnProperty.call(this.attrs, n); }
}
function mouse(type, button, detail, x, y) {
  const e = new Event(type, { cancelable: true });
  Object.assign(e, { button, detail, screenX: x, screenY: y });
  return e;
}

async function pageWorld() {
  const win = new EventTarget();
  const region = new Node({ 'data-velko-drag-region': '' });
  const plain = new Node({});
  let doc = region;
  const docProxy = new EventTarget();
  const ctx = vm.createContext({ window: win, document: docProxy, CustomEvent, Element: Node, console });
  // What the bridge would receive.
  const calls = [];
  let answerWith = null;
  win.addEventListener('__velko_call', (e) => {
    const msg = JSON.parse(e.detail);
    calls.push(msg);
    if (answerWith) {
      const a = answerWith(msg);
      if (a) setImmediate(() => win.dispatchEvent(new CustomEvent('__velko_answer', { detail: JSON.stringify(a) })));
    }
  });
  vm.runInContext(read(apiFile), ctx);
  vm.runInContext(read(logFile), ctx);
  vm.runInContext(read(notificationFile), ctx);
  vm.runInContext(read(updaterFile), ctx);
  const v = win.__VELKO__;
  out.members = Object.keys(v).sort();
  out.pluginsReadOnly = (() => {
    const before = v.log;
    try { v.log = 1; } catch (_) {}
    try { win.__VELKO__ = {}; } catch (_) {}
    return v.log === before && win.__VELKO__ === v && typeof v.notification.sendNotification === 'function' &&
      typeof v.updater.check === 'function';
  })();

  answerWith = (m) => m.cmd === 'fails' ? { callback: m.callback, ok: false, value: 'Command fails not allowed by ACL' }
    : m.cmd === 'plugin:event|listen' ? { callback: m.callback, ok: true, value: 42 }
    : { callback: m.callback, ok: true, value: { echo: m.args } };
  out.resolved = await v.core.invoke('echo', { a: 1 });
  out.rejected = await v.core.invoke('fails').then(() => 'resolved', (e) => e);
  out.firstCall = calls[0];

  const heard = [];
  const unlisten = await v.event.listen('launcher://status', (e) => heard.push(e));
  const listenCall = calls.find((c) => c.cmd === 'plugin:event|listen');
  out.listenArgs = listenCall.args;
  win.dispatchEvent(new CustomEvent('__velko_event', {
    detail: JSON.stringify({ event: 'launcher://status', id: 42, handler: listenCall.args.handler, payload: { seq: 3 } })
  }));
  out.heard = heard;
  calls.length = 0;
  answerWith = () => null;
  unlisten();
  out.unlistenCall = calls[0] && { cmd: calls[0].cmd, args: calls[0].args };

  // Drag region: presses dispatched at the document with the region or a plain element as target.
  calls.length = 0;
  const press = (target, e) => { Object.defineProperty(e, 'target', { value: target }); docProxy.dispatchEvent(e); };
  press(region, mouse('mousedown', 0, 1, 10, 10));
  press(plain, mouse('mousedown', 0, 1, 10, 10));
  press(region, mouse('mousedown', 2, 1, 10, 10));
  press(region, mouse('mousedown', 0, 2, 50, 5));
  press(region, mouse('mouseup', 0, 2, 50, 5));
  press(region, mouse('mousedown', 0, 2, 50, 5));
  press(region, mouse('mouseup', 0, 2, 60, 5));  // released elsewhere: no toggle
  out.dragCalls = calls.map((c) => c.cmd);
  out.dragLabel = calls[0] && calls[0].args.label;
}

async function bridgeWorld() {
  const win = new EventTarget();
  const posted = [];
  const webkit = { messageHandlers: { velko: { postMessage: (m) => {
    posted.push(JSON.parse(m));
    const msg = JSON.parse(m);
    if (msg.cmd === 'dropped') return Promise.reject(new Error('no reply'));
    return Promise.resolve(JSON.stringify({ callback: msg.callback, ok: true, value: 'pong' }));
  } } } };
  win.webkit = webkit;
  const ctx = vm.createContext({
    window: win, CustomEvent, location: { href: 'http://127.0.0.1:47291/page?x=1' },
    crypto: require('crypto').webcrypto
  });
  vm.runInContext(read(bridgeFile), ctx);
  const answers = [];
  const events = [];
  win.addEventListener('__velko_answer', (e) => answers.push(JSON.parse(e.detail)));
  win.addEventListener('__velko_event', (e) => events.push(JSON.parse(e.detail)));
  win.dispatchEvent(new CustomEvent('__velko_call', {
    detail: JSON.stringify({ cmd: 'ping', args: { n: 1 }, callback: '9', key: 'k', url: 'velko://localhost/' })
  }));
  win.dispatchEvent(new CustomEvent('__velko_call', { detail: JSON.stringify({ cmd: 'dropped', callback: '10', key: 'k' }) }));
  win.dispatchEvent(new CustomEvent('__velko_call', { detail: { not: 'a string' } }));
  await tick(); await tick();
  out.posted = posted;
  out.bridgeAnswers = answers;
  const token = posted[0].token;
  win.__velkoDeliver('someone-else', JSON.stringify({ event: 'x' }));
  win.__velkoDeliver(token, JSON.stringify({ event: 'y' }));
  out.bridgeEvents = events;
}

(async () => {
  await pageWorld();
  await bridgeWorld();
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(1); });
