#include "platform/core/AppLifecycle.h"

#include <atomic>
#include <map>
#include <mutex>

namespace platform::core {

namespace {

std::atomic<AppLifecycleState> g_state { AppLifecycleState::Inactive };

struct Observers {
    // Held while observers run, so that changes reach them in order and a removed one is done.
    std::mutex mutex;
    std::map<AppLifecycle::ObserverID, AppLifecycle::Observer> observers;
    AppLifecycle::ObserverID nextID { 1 };
};

Observers& observers()
{
    // Never destroyed: threads may observe until the process ends.
    static Observers* made = new Observers;
    return *made;
}

}

AppLifecycleState AppLifecycle::state()
{
    return g_state.load();
}

void AppLifecycle::setState(AppLifecycleState state)
{
    auto& o = observers();
    std::lock_guard lock(o.mutex);
    if (g_state.exchange(state) == state)
        return;
    for (auto& [id, observer] : o.observers)
        observer(state);
}

AppLifecycle::ObserverID AppLifecycle::addObserver(Observer observer)
{
    auto& o = observers();
    std::lock_guard lock(o.mutex);
    auto id = o.nextID++;
    o.observers.emplace(id, std::move(observer));
    return id;
}

void AppLifecycle::removeObserver(ObserverID id)
{
    auto& o = observers();
    std::lock_guard lock(o.mutex);
    o.observers.erase(id);
}

}
