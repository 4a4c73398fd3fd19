#pragma once

// The JavaScript half of the script environment, evaluated once per context. It evaluates to
// a function (global, native, NativeModules) that installs console, timers, event emitters,
// AppRegistry and UIManager on the global object and returns the hooks the native side calls.

namespace platform::runtime {

const char* environmentScriptSource();

}
