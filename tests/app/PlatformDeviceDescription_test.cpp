/*
 * Checks that the PlatformDeviceDescription adapter, once set as the current device, reports the
 * headless device's idiom and status-bar orientation as they are changed, while
 * nv::defaultDevice() keeps reporting a phone. SetUp binds the main run loop to the test thread,
 * resets the shared application and installs the adapter. TearDown clears the current device
 * before restoring the phone profile and draining queued work, so no later test starts on a pad or
 * a rotated screen.
 */
#include "app/PlatformDeviceDescription.h"

#include "platform/core/Queue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"

#include <gtest/gtest.h>

namespace {

using namespace platform;

class PlatformDeviceDescriptionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        core::MainRunLoop::bindToCurrentThread();
        ui::Application::shared().resetForTesting();
        nv::setCurrentDevice(std::make_shared<nv::PlatformDeviceDescription>());
    }
    void TearDown() override
    {
        nv::setCurrentDevice(nullptr);
        ui::Device::current().configure(ui::DeviceProfile::phone());
        core::MainRunLoop::runUntilIdle();
        ui::Application::shared().resetForTesting();
    }
};

TEST_F(PlatformDeviceDescriptionTest, TheReaderSeesTheHeadlessDeviceLive)
{
    // The settable default says phone in portrait throughout: only the adapter can follow.
    struct Case {
        bool pad;
        ui::InterfaceOrientation orientation;
        nv::InterfaceOrientation seen;
        bool landscape;
    };
    const Case cases[] = {
        { true, ui::InterfaceOrientation::LandscapeLeft, nv::InterfaceOrientation::LandscapeLeft, true },
        { true, ui::InterfaceOrientation::LandscapeRight, nv::InterfaceOrientation::LandscapeRight, true },
        { false, ui::InterfaceOrientation::PortraitUpsideDown, nv::InterfaceOrientation::PortraitUpsideDown, false },
        { false, ui::InterfaceOrientation::Portrait, nv::InterfaceOrientation::Portrait, false },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.orientation));
        ui::Device::current().configure(c.pad ? ui::DeviceProfile::pad() : ui::DeviceProfile::phone());
        // Each case sets the profile before rotating, so a pad case followed by a phone case also
        // checks that the idiom follows back.
        ui::Application::shared().rotate(c.orientation, false);
        EXPECT_EQ(nv::isIpad(), c.pad);
        EXPECT_EQ(nv::currentDevice()->statusBarOrientation(), c.seen);
        EXPECT_EQ(nv::isInLandscape(), c.landscape);
    }
    EXPECT_EQ(nv::defaultDevice().userInterfaceIdiom(), nv::UserInterfaceIdiom::Phone);
}

}
