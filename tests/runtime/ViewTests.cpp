/*
 * Drives the script-side UIManager and AppRegistry through the fixture's bridge and checks what
 * reaches the native views: typed property setters and their reset on clearing, custom setters,
 * event callbacks, error messages for bad calls, root views that run a registered component, and
 * the warning for components that return something instead of building views. Scripts run through
 * eval, and settle() lets the queued work finish before a test reads the native side. The Badge
 * component's manager records the views and calls that the tests compare against.
 */
#include "RuntimeFixture.h"

#include "platform/runtime/RootView.h"

namespace runtime_test {
namespace {

using platform::graphics::Color;
using platform::ui::Rect;

class ViewTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        // The manager is fetched once per test, so its counters (viewsMade, accentCalls, lastView)
        // count only that test's work.
        manager = bridge->module<BadgeManager>();
    }
    int64_t create(const std::string& component, const std::string& props)
    {
        // Props are spliced into the script as source text, so callers pass JavaScript object
        // literals. The returned tag is read as an integer, or 0 when the script gave none.
        auto tag = eval("UIManager.createView('" + component + "', " + props + ")");
        // Settling here means the native view exists before badge(tag) looks it up.
        settle();
        return tag.asInteger().value_or(0);
    }
    void update(int64_t tag, const std::string& props)
    {
        eval("UIManager.updateView(" + std::to_string(tag) + ", " + props + ")");
        settle();
    }
    // Wraps the script in try/catch and returns the thrown message, or "no error" when nothing
    // throws. The result is dereferenced, so the expression must always yield a string.
    std::string error(const std::string& script) { return *eval("try { " + script + "; 'no error' } catch (e) { e.message }").asString(); }
    // Gives null both for an unknown tag and for a view that is not a BadgeView, so one
    // ASSERT_TRUE catches either case.
    std::shared_ptr<BadgeView> badge(int64_t tag) { return std::dynamic_pointer_cast<BadgeView>(bridge->viewForTag(tag)); }

    std::shared_ptr<BadgeManager> manager;
};

TEST_F(ViewTest, TypedPropertiesGoToTheViewAndClearingRestoresTheOriginal)
{
    int64_t tag = create("Badge", "{title: 'Hello', count: 3}");
    auto view = badge(tag);
    ASSERT_TRUE(view);
    EXPECT_EQ(view, manager->lastView);
    EXPECT_EQ(view->tag(), tag);
    EXPECT_EQ(view->title(), "Hello");
    EXPECT_EQ(view->count(), 3);

    // The original is the value before the first setting, not the one before the last.
    update(tag, "{title: 'Again', count: 4.9}");
    EXPECT_EQ(view->title(), "Again");
    // count is an integer property, so 4.9 arrives with its fractional part dropped.
    EXPECT_EQ(view->count(), 4);
    update(tag, "{title: null, count: undefined}");
    // null and undefined both count as clearing. The expected "untitled" and 7 are what the view
    // held before create's props were first applied.
    EXPECT_EQ(view->title(), "untitled");
    EXPECT_EQ(view->count(), 7);

    // Base properties of every component.
    update(tag, "{backgroundColor: '#00ff00', hidden: true}");
    EXPECT_EQ(view->backgroundColor(), Color::fromRGBA8(0, 255, 0));
    EXPECT_TRUE(view->isHidden());
    // Clearing base properties leaves no background colour and makes the view visible again.
    update(tag, "{backgroundColor: null, hidden: null}");
    EXPECT_FALSE(view->backgroundColor());
    EXPECT_FALSE(view->isHidden());
}

TEST_F(ViewTest, CustomSettersGetTheValueTheViewAndADefaultViewNotMadeByView)
{
    int64_t first = create("Badge", "{accent: '#ff0000'}");
    int64_t second = create("Badge", "{accent: '#00ff00'}");
    auto firstView = badge(first), secondView = badge(second);
    // Each created view with an accent gives one custom-setter call, in creation order.
    ASSERT_EQ(manager->accentCalls.size(), 2u);
    auto& call = manager->accentCalls[0];
    EXPECT_EQ(call.value, Color::fromRGBA8(255, 0, 0));
    EXPECT_EQ(call.view, firstView.get());
    // The default view passed to the setter is a separate view, not either of the two real ones.
    EXPECT_NE(call.defaultView, firstView.get());
    EXPECT_NE(call.defaultView, secondView.get());
    // One default view per manager, made aside: view() made only the two real ones.
    EXPECT_EQ(manager->accentCalls[1].defaultView, call.defaultView);
    EXPECT_EQ(manager->defaultViewsMade, 1);
    EXPECT_EQ(manager->viewsMade, 2);
    EXPECT_EQ(manager->lastView, secondView);

    // Clearing a custom property still calls the setter, with an empty value and the same target
    // view.
    update(first, "{accent: null}");
    ASSERT_EQ(manager->accentCalls.size(), 3u);
    EXPECT_FALSE(manager->accentCalls[2].value);
    EXPECT_EQ(manager->accentCalls[2].view, firstView.get());
    EXPECT_EQ(firstView->accent, (Color { 0, 0, 1, 1 }));
}

TEST_F(ViewTest, EventPropertiesHandTheViewACallbackOnlyWhileTheScriptHasAHandler)
{
    // Each tap handler pushes into this global, so eval can read back what the script received.
    eval("globalThis.taps = [];");
    int64_t tag = create("Badge", "{onTap: body => taps.push(['first', body])}");
    auto view = badge(tag);
    ASSERT_TRUE(view->hasTapHandler());
    // The tap starts on the native side; settle lets the script callback run before taps is read.
    view->tap({ { "x", 1 } });
    settle();
    EXPECT_EQ(eval("taps"), Value::list({ Value::list({ "first", Value::map({ { "x", 1 } }) }) }));

    // Replacing the handler must rewire the same view, so the next tap lands at taps[1] tagged
    // "second".
    update(tag, "{onTap: body => taps.push(['second', body])}");
    view->tap({ { "x", 2 } });
    settle();
    EXPECT_EQ(eval("taps[1]"), Value::list({ "second", Value::map({ { "x", 2 } }) }));

    // Setting null removes the callback from the view rather than leaving a no-op handler.
    update(tag, "{onTap: null}");
    EXPECT_FALSE(view->hasTapHandler());
}

TEST_F(ViewTest, BadCallsThrowClearErrors)
{
    int64_t tag = create("Badge", "{}");
    struct Case {
        std::string script;
        std::string message;
    } cases[] = {
        { "UIManager.createView('Nope', {})", "UIManager.createView: unknown component \"Nope\"" },
        { "UIManager.createView(5, {})", "UIManager.createView: the component must be a string, got number" },
        { "UIManager.createView('Badge', {nope: 1})", "UIManager.createView: Badge has no property \"nope\"" },
        { "UIManager.createView('Badge', {title: 5})", "UIManager.createView: property \"title\" of Badge must be a string, got number" },
        { "UIManager.createView('Badge', {title: () => 1})", "property \"title\" of Badge must be a string, got function" },
        { "UIManager.createView('Badge', {onTap: 'x'})", "UIManager.createView: property \"onTap\" of Badge must be a function, got string" },
        { "UIManager.createView('Badge', {frame: {x: 1}})", "UIManager.createView: frame must be {x, y, width, height} with finite numbers" },
        { "UIManager.createView('Badge', 'props')", "UIManager.createView: props must be an object, got string" },
        { "UIManager.updateView(999, {})", "UIManager.updateView: no view with tag 999" },
        { "UIManager.updateView('a', {})", "UIManager.updateView: the tag must be an integer, got string" },
        { "UIManager.setChildren(999, [])", "UIManager.setChildren: no view with tag 999" },
        { "UIManager.setChildren(" + std::to_string(tag) + ", [998])", "UIManager.setChildren: no view with tag 998" },
        { "UIManager.setChildren(" + std::to_string(tag) + ", [" + std::to_string(tag) + "])", "cannot be a child of itself" },
        { "UIManager.removeView(999)", "UIManager.removeView: no view with tag 999" },
    };
    // Each message is matched as a substring, so a case may give only part of it, as the
    // self-child case does. The text after << runs the script again only when the check fails, to
    // show the actual message.
    for (auto& c : cases)
        EXPECT_NE(error(c.script).find(c.message), std::string::npos) << c.script << " -> " << error(c.script);
    // Nothing of the failed calls reached the main thread.
    settle();
    // Only the view from create("Badge", "{}") exists. Every failing call must throw before it
    // queues any native work.
    EXPECT_EQ(manager->viewsMade, 1);
}

class RootViewTest : public ViewTest {
protected:
    void SetUp() override
    {
        ViewTest::SetUp();
        // The registered component makes a box with an explicit frame and a badge without one,
        // makes both children of the root, and stores their tags in a global for the fixture to
        // read.
        eval(R"(
            AppRegistry.registerComponent('Main', (rootTag, props) => {
                globalThis.ran = {rootTag, props};
                const box = UIManager.createView('View', {frame: {x: 10, y: 20, width: 100, height: 50}});
                const badge = UIManager.createView('Badge', {title: props.title});
                UIManager.setChildren(rootTag, [box, badge]);
                globalThis.tags = {box, badge};
            });)");
        // The root gets the component name and initial props. Its frame sets the size that
        // frameless children fill, and settle runs the component.
        root = platform::runtime::RootView::create(bridge, "Main", { { "title", "From native" } });
        root->setFrame({ 0, 0, 390, 844 });
        settle();
        box = eval("tags.box").asInteger().value_or(0);
        badgeTag = eval("tags.badge").asInteger().value_or(0);
    }
    void TearDown() override
    {
        // The root is released before the base fixture's teardown runs.
        root.reset();
        ViewTest::TearDown();
    }
    std::vector<platform::ui::View*> children()
    {
        std::vector<platform::ui::View*> list;
        // Raw pointers let the result be compared with vectors built from viewForTag(...).get().
        for (auto& view : root->subviews())
            list.push_back(view.get());
        return list;
    }

    std::shared_ptr<platform::runtime::RootView> root;
    int64_t box { 0 };
    int64_t badgeTag { 0 };
};

TEST_F(RootViewTest, TheRegisteredComponentRunsWithTheRootTagAndInitialProperties)
{
    EXPECT_EQ(eval("ran"), Value::map({ { "rootTag", root->rootTag() }, { "props", Value::map({ { "title", "From native" } }) } }));
    EXPECT_EQ(badge(badgeTag)->title(), "From native");
    // The root view is registered under its own root tag, like the views the script creates.
    EXPECT_EQ(bridge->viewForTag(root->rootTag()), root);
}

TEST_F(RootViewTest, ChildrenAreLaidOutByFrameElseFillTheirParent)
{
    ASSERT_EQ(children(), (std::vector<platform::ui::View*> { bridge->viewForTag(box).get(), bridge->viewForTag(badgeTag).get() }));
    EXPECT_EQ(bridge->viewForTag(box)->frame(), Rect(10, 20, 100, 50));
    // The badge has no frame, so it fills the root's 390x844 from SetUp.
    EXPECT_EQ(bridge->viewForTag(badgeTag)->frame(), Rect(0, 0, 390, 844));

    // Growing the root resizes only the filling badge; the box keeps its frame.
    root->setFrame({ 0, 0, 768, 1024 });
    EXPECT_EQ(bridge->viewForTag(badgeTag)->frame(), Rect(0, 0, 768, 1024));
    EXPECT_EQ(bridge->viewForTag(box)->frame(), Rect(10, 20, 100, 50));

    // Clearing the frame makes the view fill; giving one pins it.
    update(box, "{frame: null}");
    EXPECT_EQ(bridge->viewForTag(box)->frame(), Rect(0, 0, 768, 1024));
    update(badgeTag, "{frame: {x: 1, y: 2, width: 3, height: 4}}");
    root->setFrame({ 0, 0, 100, 100 });
    // Once given a frame, the badge is pinned: shrinking the root to 100x100 leaves it at 1,2,3,4.
    EXPECT_EQ(bridge->viewForTag(badgeTag)->frame(), Rect(1, 2, 3, 4));
}

TEST_F(RootViewTest, SetChildrenOrdersBackToFrontAndDetachesTheRest)
{
    auto boxView = bridge->viewForTag(box), badgeView = bridge->viewForTag(badgeTag);
    // The list runs back to front, so the badge now comes first and lies behind the box.
    eval("UIManager.setChildren(" + std::to_string(root->rootTag()) + ", [tags.badge, tags.box])");
    settle();
    EXPECT_EQ(children(), (std::vector<platform::ui::View*> { badgeView.get(), boxView.get() }));

    // Moving the badge into the box takes it off the root.
    eval("UIManager.setChildren(tags.box, [tags.badge])");
    settle();
    EXPECT_EQ(children(), std::vector<platform::ui::View*> { boxView.get() });
    EXPECT_EQ(badgeView->superview(), boxView);
    // The badge is now the box's child, so making the box the badge's child would make a cycle.
    // The next two calls check a duplicated child and using the root as a child.
    EXPECT_NE(error("UIManager.setChildren(tags.badge, [tags.box])").find("cannot be a child of itself or of its own descendant"), std::string::npos);
    EXPECT_NE(error("UIManager.setChildren(tags.box, [tags.badge, tags.badge])").find("is listed twice"), std::string::npos);
    EXPECT_NE(error("UIManager.setChildren(tags.box, [" + std::to_string(root->rootTag()) + "])").find("cannot be a child"), std::string::npos);

    // An empty list detaches every child of the box.
    eval("UIManager.setChildren(tags.box, [])");
    settle();
    EXPECT_FALSE(badgeView->superview());
}

TEST_F(RootViewTest, RemovingAViewRemovesItsSubtree)
{
    eval("UIManager.setChildren(tags.box, [tags.badge])");
    // The badge sits inside the box, so removing the box removes it too and both tags stop
    // resolving.
    eval("globalThis.removed = UIManager.removeView(tags.box)");
    settle();
    EXPECT_TRUE(root->subviews().empty());
    EXPECT_FALSE(bridge->viewForTag(box));
    EXPECT_FALSE(bridge->viewForTag(badgeTag));
    EXPECT_NE(error("UIManager.updateView(tags.badge, {})").find("no view with tag"), std::string::npos);
}

TEST_F(ViewTest, AnUnregisteredComponentIsAClearError)
{
    // Captures log output for its lifetime, so the message can be looked up afterwards.
    platform::core::LogCapture log;
    auto root = platform::runtime::RootView::create(bridge, "Missing");
    settle();
    // This fixture registers no component, hence "(registered: none)".
    EXPECT_TRUE(log.contains("AppRegistry: no component is registered as \"Missing\" (registered: none)"));
}

TEST_F(ViewTest, ARunThatReturnsWhatItShouldBuildIsWarnedAboutOnce)
{
    struct Case {
        std::string name;
        std::string run;
        std::string returned; // empty: no warning
    } cases[] = {
        { "ReturnsAFunction", "() => function App() { return null; }", "a function" },
        { "ReturnsAClass", "() => class App {}", "a function" },
        { "ReturnsAnObject", "() => ({type: 'View', props: {}})", "an object" },
        { "ReturnsAnArray", "() => []", "an object" },
        { "BuildsAndReturns", "(rootTag) => { UIManager.setChildren(rootTag, [UIManager.createView('View', {})]); return () => null; }", "" },
        { "CreatesAndReturns", "() => { UIManager.createView('Badge', {}); return {}; }", "" },
        { "ReturnsUndefined", "() => { setTimeout(() => {}, 0); }", "" },
        { "ReturnsNull", "() => null", "" },
        { "ReturnsAPrimitive", "() => 'App'", "" },
        { "RunsAsync", "async (rootTag) => { await null; UIManager.setChildren(rootTag, [UIManager.createView('View', {})]); }", "" },
    };
    // Each case registers under its own name, so one case's registration never serves another.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::core::LogCapture log;
        eval("AppRegistry.registerComponent('" + c.name + "', " + c.run + ")");
        auto root = platform::runtime::RootView::create(bridge, c.name);
        settle();
        // Releasing the root and settling again means that anything logged late, such as by the
        // async or timer cases, is captured before the log is read.
        root.reset();
        settle();
        std::vector<std::pair<platform::core::LogLevel, std::string>> warnings;
        for (auto& entry : log.entries()) {
            // Only AppRegistry lines count, so other log output cannot fail the check.
            if (entry.second.find("AppRegistry:") != std::string::npos)
                warnings.push_back(entry);
        }
        if (c.returned.empty()) {
            // gtest builds the streamed text only when the expectation fails, so front() is read
            // only when there is a warning.
            EXPECT_TRUE(warnings.empty()) << warnings.front().second;
            continue;
        }
        EXPECT_EQ(warnings.size(), 1u);
        // Skips the message checks when the count check already failed with nothing logged, so
        // warnings[0] is never read from an empty list.
        if (warnings.empty())
            continue;
        EXPECT_EQ(warnings[0].first, platform::core::LogLevel::Warning);
        // The cases show that classes count as "a function" and arrays as "an object".
        EXPECT_EQ(warnings[0].second, "AppRegistry: \"" + c.name + "\" returned " + c.returned
                + " and created no view; registerComponent expects run(rootTag, props) to build the views with UIManager"
                  " (see docs/script-api.md)");
    }
}

}
}
