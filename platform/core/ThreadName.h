#pragma once

#include <string_view>

namespace platform::core {

// Names the calling thread after `label` (its queue's label; a long reverse-domain label
// without its domain), cut to the 15 bytes Linux keeps, so that a debugger, `top -H` and a
// crash trace tell the threads apart.
void setCurrentThreadName(std::string_view label);

}
