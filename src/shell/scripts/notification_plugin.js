(function () {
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
