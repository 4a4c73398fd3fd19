/*
 * Records every session delegate callback as an Event in one mutex-guarded list, in arrival order,
 * and lets the test thread block until a named event shows up. Each callback appends its event and
 * wakes waiters through the shared condition variable. Answers come from the optional hooks and
 * otherwise allow the response, follow the proposed redirect and ask for default challenge
 * handling. Body bytes also collect per task, so a test can compare a whole transfer.
 * TemporaryHome gives a test a container in a temporary folder for as long as it lives.
 */
#pragma once

// A delegate that records every callback in order, with helpers to wait for a task's end.

#include "platform/core/Queue.h"
#include "platform/net/URLSession.h"
#include "tests/support/Waits.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net_test {

using namespace platform::net;

struct Event {
    Event(std::string name_ = {}, uint64_t task_ = 0, std::optional<URLResponse> response_ = std::nullopt, std::string data_ = {},
        std::optional<platform::core::Error> error_ = std::nullopt)
        : name(std::move(name_)), task(task_), response(std::move(response_)), data(std::move(data_)), error(std::move(error_)) { }
    std::string name; // "response", "data", "redirect", "challenge", "sent", "written", "finished", "complete", "invalid"
    uint64_t task { 0 };
    std::optional<URLResponse> response;
    std::string data;
    std::optional<platform::core::Error> error;
    // For "sent" and "written" these are the bytes of this call, the running total and the
    // expected total; for "challenge", a is the server trust's error code, or 0 when there is no
    // server trust.
    int64_t a { 0 }, b { 0 }, c { 0 };
    std::string text; // redirect target, download file contents, challenge host
};

class RecordingDelegate : public URLSessionDelegate {
public:
    // Answers; defaults as the platform's.
    std::function<URLSessionResponseDisposition(const URLResponse&)> onResponse;
    std::function<std::optional<URLRequest>(const URLResponse&, const URLRequest&)> onRedirect;
    std::function<std::pair<URLSessionAuthChallengeDisposition, std::optional<URLCredential>>(const URLAuthenticationChallenge&)> onChallenge;
    // Called with the downloaded file's path before it goes.
    std::function<void(const std::string&)> onDownloaded;
    // When set, the response callback parks its completion in keptCompletion without calling it,
    // so the task waits after its response until it is cancelled or the kept completion is called.
    bool keepResponseCompletion { false };
    ResponseCompletion keptCompletion;

    void didBecomeInvalidWithError(URLSession&, const std::optional<platform::core::Error>& error) override
    {
        add(Event { "invalid", 0, std::nullopt, {}, error });
    }
    void willPerformHTTPRedirection(URLSession&, URLSessionTask& task, const URLResponse& response, const URLRequest& proposed,
        RedirectCompletion completion) override
    {
        Event e { "redirect", task.taskIdentifier(), response };
        e.text = proposed.url;
        add(e);
        // With no hook the proposed request is followed unchanged.
        completion(onRedirect ? onRedirect(response, proposed) : std::optional<URLRequest>(proposed));
    }
    void didReceiveChallenge(URLSession&, URLSessionTask& task, const URLAuthenticationChallenge& challenge,
        ChallengeCompletion completion) override
    {
        Event e { "challenge", task.taskIdentifier() };
        e.text = challenge.protectionSpace.host;
        e.a = challenge.serverTrust ? challenge.serverTrust->errorCode : 0;
        add(e);
        if (onChallenge) {
            auto [d, c] = onChallenge(challenge);
            completion(d, c);
        } else {
            completion(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
        }
    }
    void didSendBodyData(URLSession&, URLSessionTask& task, int64_t sent, int64_t total, int64_t expected) override
    {
        Event e { "sent", task.taskIdentifier() };
        e.a = sent;
        e.b = total;
        e.c = expected;
        add(e);
    }
    void didCompleteWithError(URLSession&, URLSessionTask& task, const std::optional<platform::core::Error>& error) override
    {
        // Records the task's response as it stands at completion; it is empty if no response
        // arrived.
        add(Event { "complete", task.taskIdentifier(), task.response(), {}, error });
    }
    void didReceiveResponse(URLSession&, URLSessionTask& task, const URLResponse& response, ResponseCompletion completion) override
    {
        add(Event { "response", task.taskIdentifier(), response });
        if (keepResponseCompletion) {
            std::lock_guard lock(m_mutex);
            keptCompletion = completion;
            return;
        }
        completion(onResponse ? onResponse(response) : URLSessionResponseDisposition::Allow);
    }
    void didReceiveData(URLSession&, URLSessionTask& task, const std::string& data) override
    {
        std::lock_guard lock(m_mutex);
        m_body[task.taskIdentifier()] += data;
        // Consecutive chunks for the same task merge into one "data" event, so a transfer with
        // many chunks still shows a single "data" name between its neighbours; m_body keeps every
        // byte either way.
        if (!m_events.empty() && m_events.back().name == "data" && m_events.back().task == task.taskIdentifier()) {
            m_events.back().data += data;
        } else {
            Event e { "data", task.taskIdentifier() };
            e.data = data;
            m_events.push_back(e);
        }
        m_cv.notify_all();
    }
    void didFinishDownloadingToURL(URLSession&, URLSessionTask& task, const std::string& location) override;
    void didWriteData(URLSession&, URLSessionTask& task, int64_t written, int64_t total, int64_t expected) override
    {
        Event e { "written", task.taskIdentifier() };
        e.a = written;
        e.b = total;
        e.c = expected;
        add(e);
    }

    void add(Event e)
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(e));
        m_cv.notify_all();
    }
    std::vector<Event> events() const
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy, so callers read it without holding the lock.
        return m_events;
    }
    std::vector<std::string> names(uint64_t task = 0) const;
    std::string body(uint64_t task) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_body.find(task);
        // A task with no data gives an empty body.
        return it == m_body.end() ? std::string() : it->second;
    }
    // Waits (real time) for the named event of the task (0: any).
    std::optional<Event> waitFor(const std::string& name, uint64_t task = 0,
        std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // "complete" is the event didCompleteWithError records.
    std::optional<Event> waitForCompletion(uint64_t task, std::chrono::milliseconds timeout = test_support::kHangCap)
    {
        return waitFor("complete", task, timeout);
    }
    // Set by the download callback for the most recent download.
    std::string downloadedContents;
    std::string downloadedPath;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
    // Body bytes per task identifier, appended by didReceiveData.
    std::map<uint64_t, std::string> m_body;
};

// Sets the container up in a temporary home for the test and removes it afterwards.
class TemporaryHome {
public:
    TemporaryHome();
    ~TemporaryHome();
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}
