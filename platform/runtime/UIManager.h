#pragma once

// The views the script creates. Two halves with their own state and threads:
// - the JS thread validates each UIManager call against a shadow tree (tags, components,
//   parents), so that bad calls throw in the script right away;
// - the main thread applies the calls, in the order they were made, to the real views.

#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/runtime/ModuleBinding.h"
#include "platform/ui/View.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::runtime {

class UIManager : public std::enable_shared_from_this<UIManager> {
public:
    // Receives view events (tag, property, body) from the main thread.
    using EventSink = std::function<void(int64_t, const std::string&, core::Value::Map)>;

    // Properties validated on the JS thread, ready for the main thread.
    struct Props {
        std::vector<std::pair<std::string, PropertyUpdate>> updates;
        bool frameGiven { false };
        std::optional<ui::Rect> frame;
    };

    // `jsQueue` is the queue of the JS-thread half; it must outlive the manager's use there.
    UIManager(std::vector<std::shared_ptr<ModuleBinding>> managers, EventSink, std::shared_ptr<core::Queue> jsQueue);
    ~UIManager();

    int64_t allocateTag() { return m_nextTag.fetch_add(1); }

    // JS thread. A bad call fails with an error (runtimeErrorDomain) whose description says
    // what is wrong, and changes nothing.
    std::shared_ptr<ModuleBinding> managerForComponent(std::string_view component) const;
    core::Result<std::shared_ptr<ModuleBinding>> managerForTag(int64_t tag) const;
    int64_t createView(std::shared_ptr<ModuleBinding> manager, Props);
    core::Status updateView(int64_t tag, Props);
    core::Status setChildren(int64_t parent, const std::vector<int64_t>& children);
    // The tags removed: the view's and its descendants'.
    core::Result<std::vector<int64_t>> removeView(int64_t tag);
    void addRootTag(int64_t tag);

    // Main thread.
    void registerRootView(int64_t tag, std::weak_ptr<ui::View>);
    std::shared_ptr<ui::View> viewForTag(int64_t tag) const;

private:
    struct ShadowNode {
        std::shared_ptr<ModuleBinding> manager; // null for a root
        int64_t parent { 0 };
        std::vector<int64_t> children;
    };
    struct MountedView;
    class Target;

    bool isAncestorOrSelf(int64_t ancestor, int64_t tag) const;

    void mount(int64_t tag, std::shared_ptr<ModuleBinding> manager, Props);
    void apply(int64_t tag, Props);
    void mountChildren(int64_t parent, std::vector<int64_t> children);
    void unmount(std::vector<int64_t> tags);
    void fillSuperview(ui::View&);
    ui::View* defaultView(ModuleBinding&, const std::function<std::shared_ptr<ui::View>()>& fallback);
    MountedView* mounted(int64_t tag);
    void postToMain(std::function<void(UIManager&)>);

    std::vector<std::shared_ptr<ModuleBinding>> m_managers;
    EventSink m_eventSink;
    // For the thread checks of the JS-thread half.
    std::weak_ptr<core::Queue> m_jsQueue;
    std::atomic<int64_t> m_nextTag { 1 };

    // JS thread.
    std::map<int64_t, ShadowNode> m_shadow;

    // Main thread.
    std::map<int64_t, std::unique_ptr<MountedView>> m_mounted;
    std::map<ModuleBinding*, std::shared_ptr<ui::View>> m_defaultViews;
};

}
