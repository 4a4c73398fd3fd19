/*
 * Drives the reader through a script bundle in the real runtime. The bundle registers a Reader
 * component that creates an RCTRavorezIvidad view through UIManager and logs each event with
 * console.log. ScriptTest mounts that component in the window, taps and swipes with a
 * TouchSynthesizer and advances the virtual clock, and the tests compare the collected console
 * lines after each step.
 */
#include "ReaderScenarioSupport.h"

#include "platform/runtime/Bridge.h"
#include "platform/runtime/RootView.h"
#include "platform/ui/TouchSynthesizer.h"
#include "reader/NVView.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using namespace readerscenario;
namespace runtime = platform::runtime;

// The reader as a script uses it: created through UIManager inside a registered root
// component, its events logged with console.log.
const char* const kBundle = R"(
const log = name => body => console.log(name + ' ' + JSON.stringify(body));
AppRegistry.registerComponent('Reader', (rootTag, props) => {
    globalThis.rootTag = rootTag;
    globalThis.publication = props.publication;
    globalThis.reader = UIManager.createView('RCTRavorezIvidad', {
        publication: props.publication,
        initialPage: 1,
        tapDelay: 0.3,
        onActivePageChanged: log('onActivePageChanged'),
        onClick: log('onClick'),
        onPercentageInViewChanged: log('onPercentageInViewChanged'),
    });
    UIManager.setChildren(rootTag, [reader]);
});
globalThis.mount = props => {
    globalThis.extra = UIManager.createView('RCTRavorezIvidad', props);
    UIManager.setChildren(rootTag, [reader, extra]);
};
globalThis.unmount = () => UIManager.removeView(extra);
)";

class ScriptTest : public ScriptReaderTest {
protected:
    ScriptTest() : ScriptReaderTest(kBundle) { }
    // fingers is released before the base destructors release the window and the bridge.
    ~ScriptTest() override { fingers.reset(); }

    void start(const Value& publication)
    {
        // The root view runs the registered Reader component with the publication as its prop, so
        // the script's reader starts on index 1, identifier 101.
        rootView = runtime::RootView::create(bridge, "Reader", { { "publication", publication } });
        openWindow(rootView);
        fingers = std::make_unique<TouchSynthesizer>(window);
        settle();
    }

    std::shared_ptr<nv::NVView> readerView(const std::string& global)
    {
        // The global holds the view's tag, and a value that is not an integer becomes tag 0; the
        // cast gives null when the tag names no NVView.
        return std::dynamic_pointer_cast<nv::NVView>(bridge->viewForTag(eval(global).asInteger().value_or(0)));
    }

    std::unique_ptr<TouchSynthesizer> fingers;
};

// The percentage-in-view line for one page shown whole: origin 0, width and height 1, share 1.
std::string areas(int64_t id)
{
    return R"(onPercentageInViewChanged {"visiblePages":[{"height":1,"publicationPageId":)" + std::to_string(id)
        + R"(,"viewContainsPagePercentage":1,"width":1,"x":0,"y":0}]})";
}

std::string pages(const std::string& ids) { return R"(onActivePageChanged {"publicationPageIds":[)" + ids + "]}"; }

TEST_F(ScriptTest, AScriptReaderSendsItsEventsForAPlayedTimeline)
{
    // A small edition: full-screen pages with their previews.
    auto page = pdf("page.pdf", 390, 844);
    auto preview = png("preview.png", 39, 84.4);
    start(publicationDescription(4, [&](int64_t) { return PageFiles { preview, page }; }));
    auto reader = readerView("reader");
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->controller());
    // The script's 0.3 comes back as the nearest single-precision value widened to double.
    EXPECT_EQ(reader->controller()->tapDelay(), 0.30000001192092896);
    display();
    run(0.5);
    EXPECT_EQ(takeConsole(), (Log { pages("101"), areas(101) }));

    // what labels the step in failure traces, play performs it, and console holds the exact lines
    // expected once it has settled. On the 390 by 844 page a tap at (195, 633) reports x 195/390 =
    // 0.5 and y 633/844 = 0.75.
    struct Gesture {
        const char* what;
        std::function<void()> play;
        Log console;
    } timeline[] = {
        { "a tap", [&] { fingers->tap({ 195, 633 }); }, { R"(onClick {"publicationPageId":101,"x":0.5,"y":0.75})" } },
        { "the same tap again", [&] { fingers->tap({ 195, 633 }); }, { R"(onClick {"publicationPageId":101,"x":0.5,"y":0.75})" } },
        { "a swipe to the next page", [&] { fingers->swipe({ 300, 400 }, { 60, 400 }); }, { pages("102"), areas(102) } },
        { "a tap there", [&] { fingers->tap({ 97.5, 211 }); }, { R"(onClick {"publicationPageId":102,"x":0.25,"y":0.25})" } },
        { "two swipes back", [&] {
             // Rightward swipes move back one page each, from 102 to 101 and then to 100.
             fingers->swipe({ 60, 400 }, { 300, 400 });
             run(1);
             fingers->swipe({ 60, 400 }, { 300, 400 });
         },
            { pages("101"), areas(101), pages("100"), areas(100) } },
        { "a swipe before the first page", [&] { fingers->swipe({ 60, 400 }, { 300, 400 }); }, {} },
    };
    // Each gesture is followed by clock time, a drawn display and more clock time, so all of its
    // events are logged before the console is taken.
    for (auto& gesture : timeline) {
        SCOPED_TRACE(gesture.what);
        gesture.play();
        run(1);
        display();
        run(0.5);
        EXPECT_EQ(takeConsole(), gesture.console);
    }

    // A new initial page from the script moves the reader.
    eval("UIManager.updateView(reader, {initialPage: 3})");
    run(0.5);
    EXPECT_EQ(takeConsole(), (Log { pages("103"), areas(103) }));
    // activePage is the index, while the event carried identifier 103.
    EXPECT_EQ(reader->controller()->activePage(), 3);

    // A publication the reader cannot use shows nothing; the empty page list is sent once.
    struct Update {
        const char* publication;
        Log console;
    } updates[] = {
        { "'nonsense'", { pages("") } },
        { "null", {} },
        { "{id: 1, pages: 'none'}", {} },
        // The active page outlived the publications without pages; its visible area is the
        // one sent last.
        { "publication", { pages("103") } },
    };
    // The first unusable value empties the page list and reports it. null and a pages field that
    // is not a list leave the list empty, so nothing more is sent.
    for (auto& update : updates) {
        SCOPED_TRACE(update.publication);
        eval(std::string("UIManager.updateView(reader, {publication: ") + update.publication + "})");
        display();
        run(0.5);
        EXPECT_EQ(takeConsole(), update.console);
    }
}

TEST_F(ScriptTest, ReadersMountedAndUnmountedByTheScriptLeaveNothingBehind)
{
    auto page = pdf("page.pdf", 100, 200);
    auto description = publicationDescription(3, [&](int64_t) { return PageFiles { {}, page }; });
    start(description);
    takeConsole();
    // Weak references to each mounted reader's controller and collection view, checked after the
    // loop to show that none outlived its unmount.
    std::vector<std::weak_ptr<void>> left;
    for (int i = 0; i < 20; ++i) {
        // Each extra reader has no initialPage, so it starts on index 0 and reports identifier 100
        // to its own callback, which logs it as extra.
        eval("mount({publication: " + description.toJSONString()
            + ", frame: {x: 0, y: 0, width: 100, height: 200}, onActivePageChanged: log('extra')})");
        auto extra = readerView("extra");
        ASSERT_TRUE(extra && extra->controller());
        display();
        left.push_back(extra->controller());
        left.push_back(extra->controller()->collectionView());
        eval("unmount()");
        EXPECT_FALSE(extra->controller());
    }
    ASSERT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kDrawGuard));
    run(1);
    for (auto& weak : left)
        EXPECT_TRUE(weak.expired());
    // Every mounted reader reported its first page once, to its own callback.
    EXPECT_EQ(takeConsole(), Log(20, R"(extra {"publicationPageIds":[100]})"));
    // The script's own reader is untouched.
    EXPECT_EQ(readerView("reader")->controller()->activePage(), 1);
}

}
