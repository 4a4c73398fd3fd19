/*
 * Implements the recording delegate's out-of-line methods and the temporary home. The download
 * callback reads the file, stores its contents and path, lets the test's hook act on it, then
 * records the event. names filters the recorded events, and waitFor blocks on the delegate's
 * condition variable until a matching event exists. TemporaryHome sets a container up in a fresh
 * folder and resets the shared cookie store both when it starts and when it ends.
 */
#include "SessionTestSupport.h"

#include "platform/files/Container.h"
#include "platform/net/CookieStore.h"
#include "tests/support/TestProcess.h"

#include <filesystem>

namespace net_test {

void RecordingDelegate::didFinishDownloadingToURL(URLSession&, URLSessionTask& task, const std::string& location)
{
    Event e { "finished", task.taskIdentifier() };
    // The file is read before onDownloaded runs, since the hook may move the file away; the event
    // is added last, so a waiter that sees "finished" finds contents and path already set.
    e.text = test_support::readFile(location);
    {
        std::lock_guard lock(m_mutex);
        downloadedContents = e.text;
        downloadedPath = location;
    }
    if (onDownloaded)
        onDownloaded(location);
    add(e);
}

std::vector<std::string> RecordingDelegate::names(uint64_t task) const
{
    std::vector<std::string> out;
    for (const auto& e : events()) {
        // Events with task 0, such as "invalid", are kept whatever task is asked for.
        if (task == 0 || e.task == task || e.task == 0)
            out.push_back(e.name);
    }
    return out;
}

std::optional<Event> RecordingDelegate::waitFor(const std::string& name, uint64_t task, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    std::optional<Event> found;
    // The predicate is checked before any waiting, so an event recorded earlier returns at once.
    // The first match in recorded order is returned; on timeout the result stays empty.
    m_cv.wait_for(lock, timeout, [&] {
        for (const auto& e : m_events) {
            if (e.name == name && (task == 0 || e.task == task)) {
                found = e;
                return true;
            }
        }
        return false;
    });
    return found;
}

TemporaryHome::TemporaryHome()
{
    m_path = test_support::makeTempFolder("nethome").string();
    (void)platform::files::Container::setUp(m_path + "/home", m_path + "/resources");
    platform::net::CookieStore::resetShared();
}

TemporaryHome::~TemporaryHome()
{
    platform::net::CookieStore::resetShared();
    std::error_code ignored;
    // Errors while removing the folder are ignored rather than thrown.
    std::filesystem::remove_all(m_path, ignored);
}

}
