(function () {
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
