#pragma once

// The JavaScript half of the script environment (environment.js, embedded at build time).
// It evaluates to a function (global, native, NativeModules) that installs console, timers,
// event emitters, AppRegistry and UIManager on the global object and returns the hooks the
// native side calls.

#include <string_view>

namespace platform::runtime {

std::string_view environmentScriptSource();

}
