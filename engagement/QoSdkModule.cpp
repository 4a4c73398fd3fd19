#include "engagement/QoSdkModule.h"

#include "engagement/QoModels.h"
#include "engagement/QoSDK.h"
#include "platform/core/Queue.h"

#include <cstdio>

namespace nv {

using platform::core::Value;
using platform::runtime::Promise;

namespace {

Value dictionaryOrEmpty(const Value& value)
{
    return value.isMap() ? value : Value(Value::Map {});
}

}

void QoSdk::enableDebug(bool enable, std::optional<std::string> debugUrl, Promise promise)
{
    QoSDK::setDebugEnabled(enable, debugUrl.value_or(std::string()));
    // One write, so the line never mixes with another thread's output.
    std::string line = QoSDK::debugEnabled() ? "true\n" : "false\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    promise.resolve(QoSDK::debugEnabled());
}

void QoSdk::isDebuggable(Promise promise)
{
    promise.resolve(QoSDK::debugEnabled());
}

void QoSdk::getInstance(Promise promise)
{
    // The facade is no value the script can hold: it arrives as null.
    (void)QoSDK::sharedSDK();
    promise.resolve(Value());
}

void QoSdk::init(std::optional<std::string> tag, Promise promise)
{
    platform::core::mainQueue()->async([tag = tag.value_or(std::string()), promise] {
        // The facade calls the completion again after every later reload; the promise keeps
        // the first answer.
        QoSDK::sharedSDK()->initWithQOTag(tag, [promise](bool loaded) { promise.resolve(loaded); });
    });
}

void QoSdk::eraseStoredData(Promise promise)
{
    QoSDK::sharedSDK()->eraseStoredData();
    promise.resolve();
}

void QoSdk::isLoaded(Promise promise)
{
    promise.resolve(QoSDK::sharedSDK()->isLoaded());
}

void QoSdk::getDebugUrl(Promise promise)
{
    promise.resolve(debugUrlAnswer);
}

void QoSdk::track(Value eventData, std::optional<std::string> eventOrigin, std::optional<std::string> screenInView, Value userData, Promise promise)
{
    platform::core::mainQueue()->async([eventData = std::move(eventData), eventOrigin = std::move(eventOrigin),
                                           screenInView = screenInView.value_or(std::string()), userData = std::move(userData), promise] {
        auto event = std::make_shared<QoEventData>();
        // The event data is the bundle itself; a bundle or user data that fails to parse is
        // left out without a word.
        if (auto bundle = QoBundle::parse(dictionaryOrEmpty(eventData)))
            event->bundle = std::move(bundle.value());
        std::shared_ptr<QoUserData> user;
        if (auto parsed = QoUserData::parse(dictionaryOrEmpty(userData)))
            user = std::move(parsed.value());
        QoSDK::sharedSDK()->track(std::string(trackedEventType), event, eventOrigin, screenInView, user);
        promise.resolve(trackAnswer);
    });
}

}

NV_EXPORT_MODULE(nv::QoSdk);
