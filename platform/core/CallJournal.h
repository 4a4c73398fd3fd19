#pragma once

// One record, in order, of the calls made on every outside-client stand-in of the platform
// layer, so that a test can check the order in which the application used several of them.
// Each entry is "Client.operation" with its arguments, if any, after a space. Thread-safe.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::core {

class CallJournal {
public:
    static CallJournal& shared();

    void record(std::string entry);
    std::vector<std::string> entries() const;
    // Called after each record, on the recording thread, outside the journal's lock: lets a
    // test look at the application's state as each call is made.
    void setObserver(std::function<void(const std::string&)>);
    // Forgets the entries and the observer.
    void reset();

private:
    CallJournal() = default;

    mutable std::mutex m_mutex;
    std::vector<std::string> m_entries;
    std::function<void(const std::string&)> m_observer;
};

}
