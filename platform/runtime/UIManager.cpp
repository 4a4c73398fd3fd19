/*
 * Keeps views made by scripts in two trees keyed by tag. On the JS thread, m_shadow records each
 * tag's manager, parent and children. It is checked and updated at once, so a bad call fails
 * synchronously. Each accepted change is then posted to the main queue, where m_mounted holds the
 * real views and mount, apply, mountChildren and unmount replay the change. Root views enter both
 * trees without a manager: addRootTag adds the shadow node and registerRootView adds the
 * main-thread record holding a weak pointer. Property updates reach a view through a Target built
 * for one apply() call.
 */
#include "platform/runtime/UIManager.h"

#include "platform/core/Log.h"
#include "platform/core/ThreadCheck.h"
#include "platform/runtime/Bridge.h"

#include <algorithm>

namespace platform::runtime {

using core::Value;

struct UIManager::MountedView {
    // Null for root records, which resolve through `root` instead.
    std::shared_ptr<ui::View> view;
    // Root views belong to the application.
    std::weak_ptr<ui::View> root;
    std::shared_ptr<ModuleBinding> manager;
    // Restore functions per property, set through Target and run by restoreOriginal.
    std::map<std::string, std::function<void(ui::View&)>, std::less<>> originals;
    // When false, the view is stretched to fill its parent each time it is attached.
    bool hasFrame { false };
    int64_t parent { 0 };
    std::vector<int64_t> children;

    // Null when the record is a root whose view has been destroyed.
    std::shared_ptr<ui::View> get() const { return view ? view : root.lock(); }
};

// Holds references into the record and view, so a Target is only valid during the apply() that
// builds it.
class UIManager::Target final : public PropertyTarget {
public:
    Target(UIManager& owner, int64_t tag, MountedView& record, ui::View& view, ViewManager& manager)
        : m_owner(owner), m_tag(tag), m_record(record), m_view(view), m_manager(manager)
    {
    }

    ui::View& view() override { return m_view; }
    ViewManager& manager() override { return m_manager; }
    bool hasOriginal(const std::string& property) const override { return m_record.originals.contains(property); }
    void setOriginal(const std::string& property, std::function<void(ui::View&)> restore) override
    {
        m_record.originals[property] = std::move(restore);
    }
    void restoreOriginal(const std::string& property) override
    {
        auto found = m_record.originals.find(property);
        if (found != m_record.originals.end())
            found->second(m_view);
    }
    ui::View* defaultView(const std::function<std::shared_ptr<ui::View>()>& fallback) override
    {
        return m_owner.defaultView(*m_record.manager, fallback);
    }
    ViewEventHandler eventHandler(const std::string& property) override
    {
        // The handler captures the sink, tag and property by value rather than the Target, so it
        // can outlive the apply() that made it.
        return [sink = m_owner.m_eventSink, tag = m_tag, property](const Value::Map& body) {
            if (sink)
                sink(tag, property, body);
        };
    }
    void reportTypeMismatch(const std::string& property) override
    {
        core::writeLog(core::LogLevel::Error, "UIManager: property \"" + property + "\" of " + m_record.manager->moduleClass->componentName
                + " was declared for another view type than the one its manager made; ignored");
    }

private:
    UIManager& m_owner;
    int64_t m_tag;
    MountedView& m_record;
    ui::View& m_view;
    ViewManager& m_manager;
};

namespace {

core::Error badCall(std::string message)
{
    // Errors for calls that break the tree's rules carry code 4 in the runtime domain.
    return core::Error(std::string(runtimeErrorDomain), 4, std::move(message));
}

}

// The JS-thread half runs on the bridge's JS queue.
#ifdef NDEBUG
#define NV_ASSERT_JS_THREAD() ((void)0)
#else
// The check only runs while the JS queue is alive, and it compiles to nothing in release builds.
#define NV_ASSERT_JS_THREAD()                       \
    do {                                            \
        if (auto queue = m_jsQueue.lock())          \
            ::platform::core::assertOnQueue(*queue, __func__); \
    } while (false)
#endif

UIManager::UIManager(std::vector<std::shared_ptr<ModuleBinding>> managers, EventSink sink, std::shared_ptr<core::Queue> jsQueue)
    : m_managers(std::move(managers))
    , m_eventSink(std::move(sink))
    , m_jsQueue(std::move(jsQueue))
{
}

UIManager::~UIManager()
{
    // With nothing mounted and no default views, there is nothing to hand over.
    if (m_mounted.empty() && m_defaultViews.empty())
        return;
    // Views are released on the main thread.
    struct Views {
        std::map<int64_t, std::unique_ptr<MountedView>> mounted;
        std::map<ModuleBinding*, std::shared_ptr<ui::View>> defaults;
    };
    // The maps are moved into one shared object released on the main queue, so views are destroyed
    // on the main thread even when the manager is destroyed elsewhere.
    core::releaseOnMainQueue(std::make_shared<Views>(Views { std::move(m_mounted), std::move(m_defaultViews) }));
}

void UIManager::postToMain(std::function<void(UIManager&)> work)
{
    // The block holds a strong reference, so the manager outlives every piece of work posted to
    // it. This needs the manager to be owned by a shared_ptr.
    core::mainQueue()->async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

// JS thread

std::shared_ptr<ModuleBinding> UIManager::managerForComponent(std::string_view component) const
{
    NV_ASSERT_JS_THREAD();
    // Linear search; if two managers declare the same component name, the first one wins.
    for (auto& manager : m_managers) {
        if (manager->moduleClass->componentName == component)
            return manager;
    }
    return nullptr;
}

core::Result<std::shared_ptr<ModuleBinding>> UIManager::managerForTag(int64_t tag) const
{
    NV_ASSERT_JS_THREAD();
    auto found = m_shadow.find(tag);
    if (found == m_shadow.end())
        return badCall("no view with tag " + std::to_string(tag));
    // Root tags have shadow nodes with no manager, which sets them apart from unknown tags.
    if (!found->second.manager)
        return badCall("tag " + std::to_string(tag) + " is a root view");
    return found->second.manager;
}

int64_t UIManager::createView(std::shared_ptr<ModuleBinding> manager, Props props)
{
    NV_ASSERT_JS_THREAD();
    int64_t tag = allocateTag();
    // The shadow node exists at once, so later calls can use the tag before the view is mounted on
    // main.
    m_shadow[tag].manager = manager;
    postToMain([tag, manager, props = std::move(props)](UIManager& self) mutable { self.mount(tag, std::move(manager), std::move(props)); });
    return tag;
}

core::Status UIManager::updateView(int64_t tag, Props props)
{
    NV_ASSERT_JS_THREAD();
    if (auto manager = managerForTag(tag); !manager)
        return manager.error();
    postToMain([tag, props = std::move(props)](UIManager& self) mutable { self.apply(tag, std::move(props)); });
    return {};
}

bool UIManager::isAncestorOrSelf(int64_t ancestor, int64_t tag) const
{
    // Walks up parent links until parent 0 or a missing node. Example: with 5 under 3 under 1,
    // isAncestorOrSelf(3, 5) is true.
    for (int64_t at = tag; at != 0;) {
        if (at == ancestor)
            return true;
        auto found = m_shadow.find(at);
        at = found == m_shadow.end() ? 0 : found->second.parent;
    }
    return false;
}

core::Status UIManager::setChildren(int64_t parent, const std::vector<int64_t>& children)
{
    NV_ASSERT_JS_THREAD();
    auto parentNode = m_shadow.find(parent);
    if (parentNode == m_shadow.end())
        return badCall("no view with tag " + std::to_string(parent));
    // Every child is checked before anything changes, so a rejected list leaves the tree as it
    // was. Example: [4, 7, 4] fails at index 2 as a duplicate.
    for (size_t i = 0; i < children.size(); ++i) {
        int64_t child = children[i];
        auto node = m_shadow.find(child);
        if (node == m_shadow.end())
            return badCall("no view with tag " + std::to_string(child));
        if (!node->second.manager)
            return badCall("the root view " + std::to_string(child) + " cannot be a child");
        if (std::find(children.begin(), children.begin() + i, child) != children.begin() + i)
            return badCall("tag " + std::to_string(child) + " is listed twice");
        // Adopting an ancestor of the parent, or the parent itself, would make a cycle in the
        // parent links.
        if (isAncestorOrSelf(child, parent))
            return badCall("view " + std::to_string(child) + " cannot be a child of itself or of its own descendant " + std::to_string(parent));
    }
    // Dropped children are only detached. They stay in the shadow tree and can be given to another
    // parent later.
    for (int64_t old : parentNode->second.children) {
        if (std::find(children.begin(), children.end(), old) == children.end())
            m_shadow[old].parent = 0;
    }
    for (int64_t child : children) {
        auto& node = m_shadow[child];
        // A child taken from another parent is also removed from that parent's list, so no tag
        // appears under two parents.
        if (node.parent != 0 && node.parent != parent) {
            auto& siblings = m_shadow[node.parent].children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
        }
        node.parent = parent;
    }
    parentNode->second.children = children;
    postToMain([parent, children](UIManager& self) { self.mountChildren(parent, children); });
    return {};
}

core::Result<std::vector<int64_t>> UIManager::removeView(int64_t tag)
{
    NV_ASSERT_JS_THREAD();
    // Root and unknown tags are refused by managerForTag before anything is removed.
    if (auto manager = managerForTag(tag); !manager)
        return manager.error();
    std::vector<int64_t> removed;
    std::vector<int64_t> pending { tag };
    // Depth-first walk of the subtree. removed[0] is always `tag`, which unmount() relies on.
    // Example: 2 with children [3, 4] and 3 with child 5 gives [2, 4, 3, 5].
    while (!pending.empty()) {
        int64_t at = pending.back();
        pending.pop_back();
        removed.push_back(at);
        auto& node = m_shadow[at];
        pending.insert(pending.end(), node.children.begin(), node.children.end());
    }
    // The node is still in m_shadow here because erasing happens only after this unlink.
    if (int64_t parent = m_shadow[tag].parent) {
        auto& siblings = m_shadow[parent].children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), tag), siblings.end());
    }
    for (int64_t gone : removed)
        m_shadow.erase(gone);
    postToMain([removed](UIManager& self) { self.unmount(removed); });
    return removed;
}

void UIManager::addRootTag(int64_t tag)
{
    NV_ASSERT_JS_THREAD();
    // operator[] inserts an empty node, with no manager and no parent, that marks the tag as a
    // root.
    m_shadow[tag];
}

// Main thread

void UIManager::registerRootView(int64_t tag, std::weak_ptr<ui::View> root)
{
    NV_ASSERT_MAIN_THREAD();
    // A root record has only a weak pointer, so the manager never keeps an application's root view
    // alive.
    auto record = std::make_unique<MountedView>();
    record->root = std::move(root);
    m_mounted[tag] = std::move(record);
}

std::shared_ptr<ui::View> UIManager::viewForTag(int64_t tag) const
{
    NV_ASSERT_MAIN_THREAD();
    auto found = m_mounted.find(tag);
    return found == m_mounted.end() ? nullptr : found->second->get();
}

UIManager::MountedView* UIManager::mounted(int64_t tag)
{
    auto found = m_mounted.find(tag);
    return found == m_mounted.end() ? nullptr : found->second.get();
}

void UIManager::mount(int64_t tag, std::shared_ptr<ModuleBinding> manager, Props props)
{
    NV_ASSERT_MAIN_THREAD();
    auto* viewManager = manager->viewManager();
    std::shared_ptr<ui::View> view = viewManager ? viewManager->view() : nullptr;
    // With no view, no record is made, and later apply, mountChildren and unmount calls for this
    // tag find nothing and skip it.
    if (!view) {
        core::writeLog(core::LogLevel::Error, "UIManager: the manager of " + manager->moduleClass->componentName + " made no view for tag " + std::to_string(tag));
        return;
    }
    view->setTag(tag);
    auto record = std::make_unique<MountedView>();
    record->view = std::move(view);
    record->manager = std::move(manager);
    m_mounted[tag] = std::move(record);
    // The record is stored before apply(), which looks it up by tag.
    apply(tag, std::move(props));
}

void UIManager::apply(int64_t tag, Props props)
{
    NV_ASSERT_MAIN_THREAD();
    auto* record = mounted(tag);
    // Missing records and root records, which have no view of their own, are skipped.
    if (!record || !record->view)
        return;
    auto view = record->view;
    auto* viewManager = record->manager->viewManager();
    if (!viewManager)
        return;
    Target target(*this, tag, *record, *view, *viewManager);
    // Updates run in the order prepareProps collected them.
    for (auto& [name, update] : props.updates)
        update(target);
    // The frame is only touched when the script named it. A null frame switches the view back to
    // filling its superview.
    if (props.frameGiven) {
        record->hasFrame = props.frame.has_value();
        if (props.frame) {
            // Clearing the mask keeps the parent's resizing from changing an explicit frame.
            view->setAutoresizingMask(ui::Autoresizing::None);
            view->setFrame(*props.frame);
        } else {
            fillSuperview(*view);
        }
    }
}

void UIManager::fillSuperview(ui::View& view)
{
    // The flexible mask keeps the view filling the parent through later resizes. Without a
    // superview only the mask is set, and mountChildren sets the frame on attach.
    view.setAutoresizingMask(ui::Autoresizing::FlexibleSize);
    if (auto superview = view.superview())
        view.setFrame({ 0, 0, superview->bounds().width, superview->bounds().height });
}

void UIManager::mountChildren(int64_t parent, std::vector<int64_t> children)
{
    NV_ASSERT_MAIN_THREAD();
    auto* parentRecord = mounted(parent);
    auto parentView = parentRecord ? parentRecord->get() : nullptr;
    if (!parentView)
        return;
    // A dropped child is detached only if its record still names this parent and its view is still
    // inside this parent's view.
    for (int64_t old : parentRecord->children) {
        if (std::find(children.begin(), children.end(), old) != children.end())
            continue;
        auto* record = mounted(old);
        if (record && record->parent == parent) {
            record->parent = 0;
            if (record->view->superview() == parentView)
                record->view->removeFromSuperview();
        }
    }
    std::vector<int64_t> attached;
    for (int64_t child : children) {
        // Tags with no mounted view are skipped and left out of `attached`, so the stored list
        // names only views that were really added.
        auto* record = mounted(child);
        if (!record || !record->view)
            continue;
        // This mirrors the shadow tree: a view moved from another parent is removed from that
        // parent's list.
        if (record->parent != 0 && record->parent != parent) {
            if (auto* oldParent = mounted(record->parent)) {
                auto& siblings = oldParent->children;
                siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
            }
        }
        record->parent = parent;
        // Adding brings the view to the front, so the list ends up back to front.
        parentView->addSubview(record->view);
        if (!record->hasFrame)
            fillSuperview(*record->view);
        attached.push_back(child);
    }
    parentRecord->children = std::move(attached);
}

void UIManager::unmount(std::vector<int64_t> tags)
{
    NV_ASSERT_MAIN_THREAD();
    if (tags.empty())
        return;
    // Only the top view is removed from its superview; its descendants leave with it. Every record
    // is then erased, which drops the views it held.
    if (auto* top = mounted(tags.front())) {
        if (auto* parentRecord = mounted(top->parent)) {
            auto& siblings = parentRecord->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), tags.front()), siblings.end());
        }
        if (top->view)
            top->view->removeFromSuperview();
    }
    for (int64_t tag : tags)
        m_mounted.erase(tag);
}

ui::View* UIManager::defaultView(ModuleBinding& manager, const std::function<std::shared_ptr<ui::View>()>& fallback)
{
    NV_ASSERT_MAIN_THREAD();
    // The cache is keyed by the manager's address. A null result is stored too, so neither
    // makeDefaultView nor the fallback is tried again for that manager.
    auto found = m_defaultViews.find(&manager);
    if (found == m_defaultViews.end()) {
        std::shared_ptr<ui::View> view;
        if (auto* viewManager = manager.viewManager())
            view = viewManager->makeDefaultView();
        if (!view && fallback)
            view = fallback();
        found = m_defaultViews.emplace(&manager, std::move(view)).first;
    }
    return found->second.get();
}

}
