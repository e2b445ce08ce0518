(function () {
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
