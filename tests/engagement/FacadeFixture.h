#pragma once

// A facade of its own for each test, on real WebKit with the recording bundle: nothing
// listens at the bundle address, so every download check fails at once and the built-in
// bundle loads.

#include "HostTestBundle.h"

#include "engagement/QoSDK.h"
#include "engagement/QoSDKDownloader.h"
#include "platform/core/Log.h"
#include "platform/net/Reachability.h"
#include "tests/support/TestProcess.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace engagement_test {

class FacadeFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        NV_SKIP_WITHOUT_DISPLAY();
        HostTestBundle::shared().reset();
        platform::net::Reachability::reset();
        nv::QoSDKDownloader::setBundleOrigin("https://127.0.0.1:" + std::to_string(test_support::freeLoopbackPort()));
        nv::QoSDK::setDebugEnabled(true, std::nullopt);
        sdk = nv::QoSDK::create();
    }
    void TearDown() override
    {
        nv::QoSDK::setDebugEnabled(false, std::nullopt);
        sdk.reset();
        settle(std::chrono::milliseconds(20));
    }

    std::shared_ptr<nv::QoSDK> sdk;
    std::vector<bool> completions;
    platform::core::LogCapture log;
};

}
