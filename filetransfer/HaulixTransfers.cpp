// The transfer methods: haul, haulForm, cancelRequest, the two progress switches,
// cancelTasks and emitExpiredEvent, with the background-session hand-off.

#include "filetransfer/Haulix.h"

#include "filetransfer/HaulixArguments.h"
#include "filetransfer/HaulixNetwork.h"
#include "filetransfer/HaulixProgress.h"
#include "filetransfer/HaulixReqBuilder.h"

#include "platform/runtime/Bridge.h"
#include "platform/runtime/RootView.h"

namespace nv {

namespace core = platform::core;
namespace runtime = platform::runtime;
using core::Value;

namespace {

using Starter = std::function<void(HaulixReqBuilder::RequestCompletion)>;

// Builds on the global queue (the builder's own), then starts the transfer on the builder's
// thread; a build without a request answers with `failure` alone.
void buildAndSend(const Value::Map& options, const std::string& taskId, std::weak_ptr<runtime::Bridge> bridge, runtime::Callback callback,
    const char* failure, const Starter& start)
{
    auto registry = HaulixNetwork::sharedInstance();
    auto build = registry->beginBuild(taskId);
    start([registry, options, taskId, bridge = std::move(bridge), callback, failure, build](
              std::optional<platform::net::URLRequest> request, int64_t length) mutable {
        if (!request) {
            registry->buildFailed(taskId, build);
            callback({ failure });
            return;
        }
        (void)registry->sendRequest(options, length, std::move(bridge), taskId, std::move(*request), std::move(callback), build);
    });
}

}

// The failure text serves both a missing task id and a build that yields no request, so the caller
// gets the same single-argument error either way.
void Haulix::haul(Map options, Text taskId, Text method, Text url, Map headers, Text body, Callback callback)
{
    static constexpr const char* failure = "Haulix.haul failed to create request body";
    // Without a task id nothing can be registered, so the callback is answered at once and no
    // build is started.
    if (!taskId)
        return callback({ failure });
    // The shared registry's events are pointed at this module's bridge before the build begins.
    HaulixNetwork::sharedInstance()->setEventBridge(bridge());
    // Absent options become an empty map for the registry, while the builder below still receives
    // the original, possibly absent `options`.
    auto opts = options.value_or(Value::Map());
    // The starter copies every argument; buildOctetRequest reports through `done`, which is
    // buildAndSend's completion, so its result reaches either buildFailed or sendRequest.
    buildAndSend(opts, *taskId, bridge(), std::move(callback), failure, [=](HaulixReqBuilder::RequestCompletion done) {
        HaulixReqBuilder::buildOctetRequest(options, taskId, method, url, headers, body, std::move(done));
    });
}

void Haulix::haulForm(Map options, Text taskId, Text method, Text url, Map headers, List form, Callback callback)
{
    static constexpr const char* failure = "Haulix.haulForm failed to create request body";
    if (!taskId)
        return callback({ failure });
    HaulixNetwork::sharedInstance()->setEventBridge(bridge());
    auto opts = options.value_or(Value::Map());
    // Same path as haul, with the multipart builder taking the form list in place of a body.
    buildAndSend(opts, *taskId, bridge(), std::move(callback), failure, [=](HaulixReqBuilder::RequestCompletion done) {
        HaulixReqBuilder::buildMultipartRequest(options, taskId, method, url, headers, form, std::move(done));
    });
}

void Haulix::cancelRequest(Text taskId, Callback callback)
{
    // The callback runs even without a task id: its first slot is always null and its second holds
    // the id, or null when none was given.
    if (taskId)
        HaulixNetwork::sharedInstance()->cancelRequest(*taskId);
    callback({ Value(), taskId ? Value(*taskId) : Value() });
}

void Haulix::enableProgressReport(Text taskId, std::optional<double> interval, std::optional<double> count)
{
    // A missing task id is dropped silently: there is no callback to report it.
    if (!taskId)
        return;
    // interval and count pass through unchanged, either of them possibly absent, into a
    // download-kind progress object for this task.
    HaulixNetwork::sharedInstance()->enableProgressReport(*taskId, std::make_shared<HaulixProgress>(HaulixProgress::kDownload, interval, count));
}

void Haulix::enableUploadProgressReport(Text taskId, std::optional<double> interval, std::optional<double> count)
{
    if (!taskId)
        return;
    // The upload variant uses the upload registry call and the upload kind; otherwise it matches
    // enableProgressReport.
    HaulixNetwork::sharedInstance()->enableUploadProgress(*taskId, std::make_shared<HaulixProgress>(HaulixProgress::kUpload, interval, count));
}

void Haulix::cancelTasks()
{
    HaulixNetwork::sharedInstance()->cancelBackgroundDownloadTasks();
}

void Haulix::emitExpiredEvent(Callback callback)
{
    // Never called, by design.
    callback.waive();
    // This module's bridge: in the app the script root's, which the key window shows.
    HaulixNetwork::sharedInstance()->setEventBridge(bridge());
    // Expired tasks are emitted only after the bridge is set on the line above, and they are
    // emitted through that same bridge.
    HaulixNetwork::sharedInstance()->emitExpiredTasks(bridge());
}

void Haulix::setBackgroundCompletionHandler(std::function<void()> handler)
{
    HaulixNetwork::sharedInstance()->setBackgroundCompletionHandler(std::move(handler));
}

void Haulix::reportAtStartUp()
{
    // The key window and its script root exist once the launch has finished: look them up
    // on the main queue after it.
    core::mainQueue()->async([] {
        // With no key window root, bridge is null, setEventBridge is skipped and the previous
        // bridge is kept, but restore and emitExpiredTasks still run; restoring comes first,
        // before expired tasks are reported.
        auto root = runtime::RootView::ofKeyWindow();
        auto bridge = root ? root->bridge() : nullptr;
        auto registry = HaulixNetwork::sharedInstance();
        if (bridge)
            registry->setEventBridge(bridge);
        registry->restoreBackgroundTransfers();
        registry->emitExpiredTasks(bridge);
    });
}

}
