#pragma once

// Random UUIDs from libuuid in the platform's text form: 36 characters, upper-case hex.

#include <string>

namespace platform::files {

std::string makeUuidString();

}
