// The interface a test's own status area offers on its session bus: the
// watcher that status-bar icons register with.
#pragma once

namespace quillet_test {

inline constexpr const char* STATUS_NOTIFIER_WATCHER_XML = R"(<node>
 <interface name='org.kde.StatusNotifierWatcher'>
  <method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>
  <method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>
  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
  <property name='ProtocolVersion' type='i' access='read'/>
 </interface>
</node>)";

}  // namespace quillet_test
