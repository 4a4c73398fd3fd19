#pragma once

// QoSdk: the script module through which the script drives the engagement SDK. It keeps no
// state; every method forwards to the facade QoSDK and answers with a promise that never
// rejects. Methods run on the module's own serial queue; init and track move their work to
// the main thread, where the facade wants starts and tracks.

#include "platform/core/Value.h"
#include "platform/runtime/Module.h"
#include "platform/runtime/ModuleDefinition.h"
#include "platform/runtime/Promise.h"

#include <optional>
#include <string>

namespace nv {

class QoSdk final : public platform::runtime::Module {
public:
    static constexpr const char* trackAnswer = "QO Event successfully sent.";
    static constexpr const char* debugUrlAnswer = "Not implemented yet";
    static constexpr const char* trackedEventType = "elementInViewChanged";

    static void define(platform::runtime::ModuleDefinition<QoSdk>& d)
    {
        d.method("enableDebug", &QoSdk::enableDebug);
        d.method("isDebuggable", &QoSdk::isDebuggable);
        d.method("getInstance", &QoSdk::getInstance);
        d.method("init", &QoSdk::init);
        d.method("eraseStoredData", &QoSdk::eraseStoredData);
        d.method("isLoaded", &QoSdk::isLoaded);
        d.method("getDebugUrl", &QoSdk::getDebugUrl);
        d.method("track", &QoSdk::track);
    }

    void enableDebug(bool enable, std::optional<std::string> debugUrl, platform::runtime::Promise);
    void isDebuggable(platform::runtime::Promise);
    void getInstance(platform::runtime::Promise);
    void init(std::optional<std::string> tag, platform::runtime::Promise);
    void eraseStoredData(platform::runtime::Promise);
    void isLoaded(platform::runtime::Promise);
    void getDebugUrl(platform::runtime::Promise);
    // eventData and userData that are not dictionaries count as empty ones.
    void track(platform::core::Value eventData, std::optional<std::string> eventOrigin, std::optional<std::string> screenInView,
        platform::core::Value userData, platform::runtime::Promise);
};

}
