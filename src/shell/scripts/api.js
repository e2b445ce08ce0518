(function () {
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
