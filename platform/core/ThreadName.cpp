#include "platform/core/ThreadName.h"

#include <pthread.h>
#include <string>

namespace platform::core {

namespace {

// "com.nuvarel.BackgroundTaskScheduler" would keep only "com.nuvarel.Bac": a long label in
// reverse-domain form drops its domain, which every queue of ours shares.
std::string_view distinctivePart(std::string_view label)
{
    if (label.size() <= 15 || !(label.starts_with("com.") || label.starts_with("org.")))
        return label;
    auto domainEnd = label.find('.', 4);
    if (domainEnd == std::string_view::npos || domainEnd + 1 >= label.size())
        return label;
    return label.substr(domainEnd + 1);
}

}

void setCurrentThreadName(std::string_view label)
{
    label = distinctivePart(label);
    std::string name(label.substr(0, 15));
    // Never cut a multi-byte character in half.
    while (!name.empty() && label.size() > 15 && (static_cast<unsigned char>(label[name.size()]) & 0xC0) == 0x80)
        name.pop_back();
    pthread_setname_np(pthread_self(), name.c_str());
}

}
