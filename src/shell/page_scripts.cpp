#include "shell/page_scripts.hpp"

namespace quillet_lib::shell {
namespace {

constexpr std::string_view BRIDGE = R"JS((function () {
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
)JS";

constexpr std::string_view API = R"JS((function () {
  'use strict';
  if (window.__VELKO__) return;
  var KEY = __VELKO_INVOKE_KEY__;
  var LABEL = __VELKO_WINDOW_LABEL__;
  var pending = Object.create(null);
  var callbacks = Object.create(null);
  var nextId = 1;
  function newId() { return nextId++; }
  window.addEventListener('__velko_answer', function (e) {
    var a;
    try { a = JSON.parse(e.detail); } catch (_) { return; }
    var p = pending[a.callback];
    if (!p) return;
    delete pending[a.callback];
    if (a.ok) p.resolve(a.value); else p.reject(a.value);
  });
  window.addEventListener('__velko_event', function (e) {
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    var h = callbacks[m.handler];
    if (h) h({ event: m.event, id: m.id, payload: m.payload });
  });
  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      var id = String(newId());
      pending[id] = { resolve: resolve, reject: reject };
      window.dispatchEvent(new CustomEvent('__velko_call', {
        detail: JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args, callback: id, key: KEY })
      }));
    });
  }
  function transformCallback(fn, once) {
    var id = newId();
    callbacks[id] = function (value) {
      if (once) delete callbacks[id];
      if (fn) fn(value);
    };
    return id;
  }
  function unregisterCallback(id) { delete callbacks[id]; }

  function unlistenFn(event, eventId, handlerId) {
    return function () {
      unregisterCallback(handlerId);
      return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
    };
  }
  function listen(event, handler, options) {
    var target = options && options.target !== undefined
      ? (typeof options.target === 'string' ? { kind: 'AnyLabel', label: options.target } : options.target)
      : { kind: 'Any' };
    var handlerId = transformCallback(handler);
    return invoke('plugin:event|listen', { event: event, target: target, handler: handlerId })
      .then(function (eventId) { return unlistenFn(event, eventId, handlerId); });
  }
  function once(event, handler, options) {
    var unlisten;
    var p = listen(event, function (e) { if (unlisten) unlisten(); handler(e); }, options);
    return p.then(function (u) { unlisten = u; return u; });
  }
  function emit(event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); }
  function emitTo(target, event, payload) {
    var t = typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target;
    return invoke('plugin:event|emit_to', { target: t, event: event, payload: payload });
  }

  function Size(kind) {
    return function (width, height) {
      if (typeof width === 'object' && width) { height = width.height; width = width.width; }
      this.type = kind; this.width = width; this.height = height;
    };
  }
  function Position(kind) {
    return function (x, y) {
      if (typeof x === 'object' && x) { y = x.y; x = x.x; }
      this.type = kind; this.x = x; this.y = y;
    };
  }
  var LogicalSize = Size('Logical'), PhysicalSize = Size('Physical');
  var LogicalPosition = Position('Logical'), PhysicalPosition = Position('Physical');
  PhysicalSize.prototype.toLogical = function (s) { return new LogicalSize(this.width / s, this.height / s); };
  LogicalSize.prototype.toPhysical = function (s) { return new PhysicalSize(this.width * s, this.height * s); };
  PhysicalPosition.prototype.toLogical = function (s) { return new LogicalPosition(this.x / s, this.y / s); };
  LogicalPosition.prototype.toPhysical = function (s) { return new PhysicalPosition(this.x * s, this.y * s); };

  function monitor(m) {
    if (!m) return null;
    return {
      name: m.name, scaleFactor: m.scaleFactor,
      position: new PhysicalPosition(m.position), size: new PhysicalSize(m.size),
      workArea: { position: new PhysicalPosition(m.workArea.position), size: new PhysicalSize(m.workArea.size) }
    };
  }
  function makeWindow(label) {
    function q(cmd, extra) {
      var args = { label: label };
      if (extra) for (var k in extra) args[k] = extra[k];
      return invoke('plugin:window|' + cmd, args);
    }
    return {
      label: label,
      listen: function (event, handler) { return listen(event, handler, { target: { kind: 'Window', label: label } }); },
      once: function (event, handler) { return once(event, handler, { target: { kind: 'Window', label: label } }); },
      emit: emit,
      emitTo: emitTo,
      scaleFactor: function () { return q('scale_factor'); },
      innerPosition: function () { return q('inner_position').then(function (p) { return new PhysicalPosition(p); }); },
      outerPosition: function () { return q('outer_position').then(function (p) { return new PhysicalPosition(p); }); },
      innerSize: function () { return q('inner_size').then(function (s) { return new PhysicalSize(s); }); },
      outerSize: function () { return q('outer_size').then(function (s) { return new PhysicalSize(s); }); },
      isFullscreen: function () { return q('is_fullscreen'); },
      isMinimized: function () { return q('is_minimized'); },
      isMaximized: function () { return q('is_maximized'); },
      isFocused: function () { return q('is_focused'); },
      isDecorated: function () { return q('is_decorated'); },
      isResizable: function () { return q('is_resizable'); },
      isMaximizable: function () { return q('is_maximizable'); },
      isMinimizable: function () { return q('is_minimizable'); },
      isClosable: function () { return q('is_closable'); },
      isVisible: function () { return q('is_visible'); },
      isEnabled: function () { return q('is_enabled'); },
      isAlwaysOnTop: function () { return q('is_always_on_top'); },
      title: function () { return q('title'); },
      theme: function () { return q('theme'); },
      currentMonitor: function () { return q('current_monitor').then(monitor); },
      startDragging: function () { return q('start_dragging'); },
      toggleMaximize: function () { return q('internal_toggle_maximize'); }
    };
  }
  function makeWebview(label) {
    return {
      label: label,
      window: makeWindow(label),
      position: function () { return invoke('plugin:webview|webview_position', { label: label }).then(function (p) { return new PhysicalPosition(p); }); },
      size: function () { return invoke('plugin:webview|webview_size', { label: label }).then(function (s) { return new PhysicalSize(s); }); },
      setZoom: function (value) { return invoke('plugin:webview|set_webview_zoom', { label: label, value: value }); }
    };
  }
  function labels(cmd) { return invoke(cmd); }

  var BaseDirectory = {
    Audio: 1, Cache: 2, Config: 3, Data: 4, LocalData: 5, Document: 6, Download: 7, Picture: 8, Public: 9,
    Video: 10, Resource: 11, Temp: 12, AppConfig: 13, AppData: 14, AppLocalData: 15, AppCache: 16, AppLog: 17,
    Desktop: 18, Executable: 19, Font: 20, Home: 21, Runtime: 22, Template: 23
  };
  function dir(d) { return function () { return invoke('plugin:path|resolve_directory', { directory: d }); }; }
  var path = {
    BaseDirectory: BaseDirectory,
    sep: function () { return '/'; },
    delimiter: function () { return ':'; },
    join: function () { return invoke('plugin:path|join', { paths: Array.prototype.slice.call(arguments) }); },
    normalize: function (p) { return invoke('plugin:path|normalize', { path: p }); },
    resolve: function () { return invoke('plugin:path|resolve', { paths: Array.prototype.slice.call(arguments) }); },
    dirname: function (p) { return invoke('plugin:path|dirname', { path: p }); },
    basename: function (p, ext) { return invoke('plugin:path|basename', { path: p, ext: ext }); },
    extname: function (p) { return invoke('plugin:path|extname', { path: p }); },
    isAbsolute: function (p) { return invoke('plugin:path|is_absolute', { path: p }); },
    resolveResource: function (p) { return invoke('plugin:path|resolve_directory', { directory: 11, path: p }); }
  };
  var dirNames = {
    audioDir: 1, cacheDir: 2, configDir: 3, dataDir: 4, localDataDir: 5, documentDir: 6, downloadDir: 7,
    pictureDir: 8, publicDir: 9, videoDir: 10, resourceDir: 11, tempDir: 12, appConfigDir: 13, appDataDir: 14,
    appLocalDataDir: 15, appCacheDir: 16, appLogDir: 17, desktopDir: 18, executableDir: 19, fontDir: 20,
    homeDir: 21, runtimeDir: 22, templateDir: 23
  };
  for (var n in dirNames) path[n] = dir(dirNames[n]);

  function resource(group) {
    return function (cmd) { return function (args) { return invoke('plugin:' + group + '|' + cmd, args); }; };
  }
  var image = resource('image'), menu = resource('menu'), tray = resource('tray');

  var api = {
    app: {
      getName: function () { return invoke('plugin:app|name'); },
      getVersion: function () { return invoke('plugin:app|version'); },
      getIdentifier: function () { return invoke('plugin:app|identifier'); },
      getVelkoVersion: function () { return invoke('plugin:app|velko_version'); },
      getBundleType: function () { return invoke('plugin:app|bundle_type'); }
    },
    core: {
      invoke: invoke,
      transformCallback: transformCallback,
      isVelko: function () { return true; }
    },
    dpi: {
      LogicalSize: LogicalSize, PhysicalSize: PhysicalSize,
      LogicalPosition: LogicalPosition, PhysicalPosition: PhysicalPosition
    },
    event: { listen: listen, once: once, emit: emit, emitTo: emitTo },
    image: {
      new: image('new'), fromBytes: image('from_bytes'), fromPath: image('from_path'),
      rgba: image('rgba'), size: image('size')
    },
    menu: {
      new: menu('new'), append: menu('append'), prepend: menu('prepend'), insert: menu('insert'),
      remove: menu('remove'), removeAt: menu('remove_at'), items: menu('items'), get: menu('get'),
      popup: menu('popup'), createDefault: menu('create_default')
    },
    mocks: { clearMocks: function () {} },
    path: path,
    tray: {
      new: tray('new'), getById: tray('get_by_id'), removeById: tray('remove_by_id'), setIcon: tray('set_icon'),
      setMenu: tray('set_menu'), setTooltip: tray('set_tooltip'), setTitle: tray('set_title'),
      setVisible: tray('set_visible')
    },
    webview: {
      getCurrentWebview: function () { return makeWebview(LABEL); },
      getAllWebviews: function () {
        return labels('plugin:webview|get_all_webviews').then(function (ls) { return ls.map(makeWebview); });
      }
    },
    webviewWindow: {
      getCurrentWebviewWindow: function () { return makeWebview(LABEL); }
    },
    window: {
      getCurrentWindow: function () { return makeWindow(LABEL); },
      getAllWindows: function () {
        return labels('plugin:window|get_all_windows').then(function (ls) { return ls.map(makeWindow); });
      },
      availableMonitors: function () {
        return invoke('plugin:window|available_monitors').then(function (ms) { return ms.map(monitor); });
      },
      currentMonitor: function () { return invoke('plugin:window|current_monitor', { label: LABEL }).then(monitor); },
      primaryMonitor: function () { return invoke('plugin:window|primary_monitor').then(monitor); },
      monitorFromPoint: function (x, y) { return invoke('plugin:window|monitor_from_point', { x: x, y: y }).then(monitor); },
      cursorPosition: function () {
        return invoke('plugin:window|cursor_position').then(function (p) { return new PhysicalPosition(p); });
      }
    }
  };
  Object.defineProperty(window, '__VELKO__', { value: api, writable: false, configurable: false, enumerable: true });

  // Drag region: a primary press directly on an element carrying the attribute
  // moves the window; a double click released where it was pressed maximises
  // or restores it.
  var DRAG = 'data-velko-drag-region';
  var doublePress = null;
  function onRegion(e) { return e.target instanceof Element && e.target.hasAttribute(DRAG); }
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !onRegion(e)) return;
    if (e.detail >= 2) { doublePress = { x: e.screenX, y: e.screenY }; return; }
    doublePress = null;
    e.preventDefault();
    invoke('plugin:window|start_dragging', { label: LABEL }).catch(function () {});
  });
  document.addEventListener('mouseup', function (e) {
    var press = doublePress;
    doublePress = null;
    if (e.button !== 0 || e.detail !== 2 || !press || !onRegion(e)) return;
    if (press.x !== e.screenX || press.y !== e.screenY) return;
    invoke('plugin:window|internal_toggle_maximize', { label: LABEL }).catch(function () {});
  });
})();
)JS";

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

const std::string_view LOG_PLUGIN_SCRIPT = R"JS((function () {
  'use strict';
  var v = window.__VELKO__;
  if (!v || v.log) return;
  var LEVELS = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };
  function log(level) {
    return function (message, options) {
      var o = options || {};
      return v.core.invoke('plugin:log|log', {
        level: LEVELS[level], message: String(message), location: o.location, file: o.file, line: o.line,
        keyValues: o.keyValues
      });
    };
  }
  var api = Object.freeze({
    trace: log('trace'), debug: log('debug'), info: log('info'), warn: log('warn'), error: log('error')
  });
  Object.defineProperty(v, 'log', { value: api, writable: false, configurable: false, enumerable: true });
})();
)JS";

const std::string_view NOTIFICATION_PLUGIN_SCRIPT = R"JS((function () {
  'use strict';
  var v = window.__VELKO__;
  if (!v || v.notification) return;
  function call(cmd) { return function (args) { return v.core.invoke('plugin:notification|' + cmd, args); }; }
  var api = Object.freeze({
    isPermissionGranted: function () { return v.core.invoke('plugin:notification|is_permission_granted'); },
    requestPermission: function () { return v.core.invoke('plugin:notification|request_permission'); },
    sendNotification: function (options) {
      var o = typeof options === 'string' ? { title: options } : options;
      return v.core.invoke('plugin:notification|notify', { options: o });
    },
    registerActionTypes: function (types) { return v.core.invoke('plugin:notification|register_action_types', { types: types }); },
    pending: call('get_pending'),
    active: call('get_active'),
    cancel: function (ids) { return v.core.invoke('plugin:notification|cancel', { notifications: ids }); },
    removeActive: function (list) { return v.core.invoke('plugin:notification|remove_active', { notifications: list }); },
    createChannel: function (channel) { return v.core.invoke('plugin:notification|create_channel', channel); },
    removeChannel: function (id) { return v.core.invoke('plugin:notification|delete_channel', { id: id }); },
    channels: call('list_channels')
  });
  Object.defineProperty(v, 'notification', { value: api, writable: false, configurable: false, enumerable: true });
})();
)JS";

const std::string_view UPDATER_PLUGIN_SCRIPT = R"JS((function () {
  'use strict';
  var v = window.__VELKO__;
  if (!v || v.updater) return;
  var api = Object.freeze({
    check: function (options) { return v.core.invoke('plugin:updater|check', options || {}); },
    download: function (rid) { return v.core.invoke('plugin:updater|download', { rid: rid }); },
    install: function (rid) { return v.core.invoke('plugin:updater|install', { rid: rid }); },
    downloadAndInstall: function (rid) { return v.core.invoke('plugin:updater|download_and_install', { rid: rid }); }
  });
  Object.defineProperty(v, 'updater', { value: api, writable: false, configurable: false, enumerable: true });
})();
)JS";

std::string bridge_script() {
  return std::string(BRIDGE);
}

std::string api_script(std::string_view invoke_key, std::string_view window_label) {
  std::string script(API);
  replace_all(script, "__VELKO_INVOKE_KEY__", json::to_compact(json::Json(std::string(invoke_key))));
  replace_all(script, "__VELKO_WINDOW_LABEL__", json::to_compact(json::Json(std::string(window_label))));
  return script;
}

std::string event_delivery_script(std::string_view page_token, std::string_view event, std::uint32_t event_id,
                                  std::uint32_t handler, const json::Json& payload) {
  json::Json detail = json::Json::object();
  detail["event"] = std::string(event);
  detail["id"] = event_id;
  detail["handler"] = handler;
  detail["payload"] = payload;
  return "window.__velkoDeliver && window.__velkoDeliver(" + json::to_compact(json::Json(std::string(page_token))) +
         ", " + json::to_compact(json::Json(json::to_compact(detail))) + ");";
}

}  // namespace quillet_lib::shell
