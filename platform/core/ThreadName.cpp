#include "platform/core/ThreadName.h"

#include <pthread.h>
#include <string>

namespace platform::core {

void setCurrentThreadName(std::string_view label)
{
    std::string name(label.substr(0, 15));
    // Never cut a multi-byte character in half.
    while (!name.empty() && label.size() > 15 && (static_cast<unsigned char>(label[name.size()]) & 0xC0) == 0x80)
        name.pop_back();
    pthread_setname_np(pthread_self(), name.c_str());
}

}
