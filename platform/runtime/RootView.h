#pragma once

// A view the bridge runs a script component in. create() asks the JS thread to call the
// run function the bundle registered with AppRegistry.registerComponent(moduleName, run) as
// run(rootTag, initialProperties), after the bundle has run (the JS thread keeps posting
// order). Views the script adds to the root tag fill its bounds unless they have a frame.
// Main thread.

#include "platform/core/Value.h"
#include "platform/ui/View.h"

#include <memory>
#include <string>

namespace platform::ui {
class Window;
}

namespace platform::runtime {

class Bridge;

class RootView final : public ui::View {
    struct PrivateTag { };

public:
    static std::shared_ptr<RootView> create(std::shared_ptr<Bridge>, std::string moduleName, core::Value::Map initialProperties = {});
    RootView(PrivateTag, std::shared_ptr<Bridge>, std::string moduleName, core::Value::Map initialProperties);

    // The root view of a window's root view controller, when it is a script's; main thread.
    static std::shared_ptr<RootView> ofWindow(const std::shared_ptr<ui::Window>&);
    // The same for the application's key window.
    static std::shared_ptr<RootView> ofKeyWindow();

    const std::shared_ptr<Bridge>& bridge() const { return m_bridge; }
    const std::string& moduleName() const { return m_moduleName; }
    const core::Value::Map& initialProperties() const { return m_initialProperties; }
    // 0 when the bridge is not running.
    int64_t rootTag() const { return m_rootTag; }

private:
    std::shared_ptr<Bridge> m_bridge;
    std::string m_moduleName;
    core::Value::Map m_initialProperties;
    int64_t m_rootTag { 0 };
};

}
