#include "ReaderScenarioSupport.h"

#include "platform/ui/TouchSynthesizer.h"
#include "reader/NVReplicaPageCollectionViewCell.h"
#include "reader/NVShortTapRecognizer.h"
#include "reader/NVView.h"
#include "reader/RCTRavorezIvidadManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace readerscenario;
using nv::NVRavorezIvidadViewController;
using nv::NVReplicaPageCollectionViewCell;
using nv::NVView;

// A publication whose pages have the identifiers given (null for none).
Value publicationWithIds(const std::vector<std::optional<int64_t>>& ids, const std::optional<std::string>& pdf = {})
{
    Value::List pages;
    for (auto& id : ids) {
        Value::Map page;
        if (id)
            page.emplace("publicationPageId", Value(*id));
        if (pdf)
            page.emplace("pdfPath", Value(*pdf));
        pages.emplace_back(std::move(page));
    }
    return Value::map({ { "id", 1 }, { "pages", Value(std::move(pages)) } });
}

// Paths of the open files and mapped files of this process that lie in `directory`.
std::vector<std::string> openFilesIn(const std::filesystem::path& directory)
{
    std::vector<std::string> found;
    std::string prefix = directory.string();
    std::error_code error;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with(prefix))
            found.push_back(target.string());
    }
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (auto at = line.find(prefix); at != std::string::npos)
            found.push_back(line.substr(at));
    }
    return found;
}

class ComponentTest : public ReaderTest {
protected:
    ComponentTest()
    {
        openWindow();
        fingers = std::make_unique<TouchSynthesizer>(window);
    }

    // A reader view from the manager, its events logged as "name event {body}".
    std::shared_ptr<NVView> makeReader(const std::string& name)
    {
        auto view = std::static_pointer_cast<NVView>(manager->view());
        listen(*view, name);
        return view;
    }

    void listen(NVView& view, const std::string& name)
    {
        auto record = [this, name](const char* event) {
            return [this, name, event](const Value::Map& body) { events.push_back(name + " " + event + " " + Value(body).toJSONString()); };
        };
        view.setOnActivePageChanged(record("pages"));
        view.setOnClick(record("click"));
        view.setOnPercentageInViewChanged(record("areas"));
    }

    void show(const std::shared_ptr<NVView>& view) { show(view, rootController->view()->bounds()); }
    void show(const std::shared_ptr<NVView>& view, Rect frame)
    {
        view->setFrame(frame);
        rootController->view()->addSubview(view);
        settle();
    }

    void settle()
    {
        layout();
        advance(0.3);
        layout();
    }

    Log takeEvents() { return std::exchange(events, {}); }

    void swipe(View& over, double from, double to)
    {
        Rect frame = over.convertRectTo(over.bounds(), nullptr);
        double y = frame.y + frame.height / 2;
        fingers->swipe({ frame.x + frame.width * from, y }, { frame.x + frame.width * to, y });
        advance(1);
    }

    std::shared_ptr<NVReplicaPageCollectionViewCell> visibleCell(NVView& view)
    {
        auto cells = view.controller()->collectionView()->visibleCells();
        return cells.empty() ? nullptr : std::static_pointer_cast<NVReplicaPageCollectionViewCell>(cells.front());
    }

    std::shared_ptr<nv::RCTRavorezIvidadManager> manager { std::make_shared<nv::RCTRavorezIvidadManager>() };
    NVView defaultView;
    Log events;
    std::unique_ptr<TouchSynthesizer> fingers;
};

const std::string kWholeArea = R"({"height":1.0,"publicationPageId":%,"viewContainsPagePercentage":1.0,"width":1.0,"x":0.0,"y":0.0})";

std::string wholeArea(int64_t id)
{
    std::string text = kWholeArea;
    return text.replace(text.find('%'), 1, std::to_string(id));
}

TEST_F(ComponentTest, PropertiesSetBeforeTheWindowAreAppliedAtEmbedding)
{
    usePad();
    Application::shared().rotate(InterfaceOrientation::LandscapeLeft, false);
    auto placeholder = png("placeholder.png");
    auto reader = makeReader("A");
    // In the reverse of the forwarding order.
    reader->setTapDelayNumber(0.5);
    reader->setPagePlaceholderPath(placeholder);
    reader->setInitialPage(3);
    reader->setDualPageModeAllowed(true);
    reader->setShowDebugOutlines(true);
    manager->set_publication(publicationDescription(10), *reader, defaultView);
    reader->layoutIfNeeded();
    EXPECT_FALSE(reader->controller());

    show(reader);
    auto controller = reader->controller();
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->parentViewController(), rootController);
    EXPECT_EQ(controller->view()->superview(), reader);
    EXPECT_EQ(controller->view()->frame(), reader->bounds());
    EXPECT_EQ(controller->publication(), reader->publication());
    EXPECT_TRUE(controller->isShowDebugOutlinesEnabled());
    EXPECT_TRUE(controller->isDualPageModeAllowed());
    EXPECT_EQ(controller->initialPage(), 3);
    EXPECT_EQ(controller->defaultPlaceholderPath(), placeholder);
    EXPECT_EQ(controller->tapDelay(), 0.5);
    // Publication, outlines and dual-page mode each reload; then the appearance and the
    // first layout.
    EXPECT_EQ(controller->reloadCount(), 5u);
    EXPECT_EQ(controller->activePage(), 3);
    EXPECT_EQ(controller->getVisibleItem(), 2);
    auto cell = visibleCell(*reader);
    EXPECT_TRUE(cell->showDebugOutlines());
    EXPECT_EQ(cell->doubleTapRecognizer()->tapDelay(), 0.5);
    EXPECT_EQ(cell->placeholderViews().size(), 2u);
    // The reader reports the spread twice (appearance, first layout); the view sends it once.
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[103,104]})" });

    // Later values go straight through; resizing the view resizes the reader.
    reader->setInitialPage(7);
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[107,108]})" });
    EXPECT_EQ(controller->activePage(), 7);
    EXPECT_EQ(controller->getVisibleItem(), 4);
    reader->setFrame({ 0, 0, 500, 600 });
    layout();
    EXPECT_EQ(controller->view()->frame(), (Rect { 0, 0, 500, 600 }));
}

TEST_F(ComponentTest, AViewWithoutAControllerAboveEmbedsAtTheFirstLayoutThatFindsOne)
{
    auto reader = makeReader("A");
    manager->set_publication(publicationDescription(10), *reader, defaultView);
    reader->setInitialPage(2);

    // Straight in the window: the chain goes from the window to the application.
    reader->setFrame(window->bounds());
    window->addSubview(reader);
    settle();
    EXPECT_FALSE(reader->controller());
    EXPECT_TRUE(reader->subviews().empty());
    EXPECT_TRUE(takeEvents().empty());

    rootController->view()->addSubview(reader);
    settle();
    ASSERT_TRUE(reader->controller());
    EXPECT_EQ(reader->controller()->parentViewController(), rootController);
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[102]})" });
}

TEST_F(ComponentTest, TapDelaysAndUnsetPropertiesStayPerView)
{
    usePad();
    Application::shared().rotate(InterfaceOrientation::LandscapeLeft, false);
    auto first = makeReader("A");
    first->setTapDelayNumber(0.3);
    first->setDualPageModeAllowed(true);
    manager->set_publication(publicationDescription(4), *first, defaultView);
    EXPECT_EQ(first->tapDelay(), 0.30000001192092896);
    EXPECT_EQ(first->tapDelayNumber(), 0.3);
    show(first, { 0, 0, 1024, 384 });
    EXPECT_EQ(first->controller()->tapDelay(), 0.30000001192092896);

    // The double setter keeps the value and holds a single-precision number.
    first->setTapDelay(0.3);
    EXPECT_EQ(first->controller()->tapDelay(), 0.3);
    EXPECT_EQ(first->tapDelayNumber(), 0.30000001192092896);

    // A view that received nothing starts its reader with the reader's own defaults and an
    // empty publication: one blank spread in dual-page mode once allowed.
    auto second = makeReader("B");
    show(second, { 0, 384, 1024, 384 });
    auto controller = second->controller();
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->tapDelay(), NVRavorezIvidadViewController::defaultTapDelay);
    ASSERT_TRUE(controller->publication());
    EXPECT_EQ(controller->publication()->pageCount(), 0);
    EXPECT_FALSE(controller->isDualPageModeAllowed());
    second->setDualPageModeAllowed(true);
    EXPECT_EQ(controller->collectionView()->numberOfItemsInSection(0), 1);
    // The first report of a reader without pages sends nothing.
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[100]})" });
    EXPECT_EQ(manager->nvView(), second);
}

TEST_F(ComponentTest, PageSetsAreSentOnlyWhenTheyChange)
{
    usePad();
    Application::shared().rotate(InterfaceOrientation::LandscapeLeft, false);
    auto reader = makeReader("A");
    reader->setDualPageModeAllowed(true);
    show(reader);
    // An empty publication reports an empty page list: nothing to send.
    EXPECT_TRUE(takeEvents().empty());
    manager->set_publication(publicationWithIds({ 10, 13, 12 }), *reader, defaultView);
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[10]})" });
    reader->setInitialPage(1);
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[13,12]})" });

    struct Case {
        const char* what;
        std::vector<std::optional<int64_t>> ids;
        Log events;
    } cases[] = {
        { "same pages in another order", { 10, 12, 13 }, {} },
        { "another page", { 10, 12, 14 }, { R"(A pages {"publicationPageIds":[12,14]})" } },
        { "back", { 10, 12, 13 }, { R"(A pages {"publicationPageIds":[12,13]})" } },
        { "one page fewer", { 10, 12 }, { R"(A pages {"publicationPageIds":[12]})" } },
        { "a page without identifier", { 10, std::nullopt, 13 }, { R"(A pages {"publicationPageIds":[null,13]})" } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t reloads = reader->controller()->reloadCount();
        manager->set_publication(publicationWithIds(c.ids), *reader, defaultView);
        // Every one of these changes the visible item, so the reader reloads and reports.
        EXPECT_EQ(reader->controller()->reloadCount(), reloads + 1);
        EXPECT_EQ(takeEvents(), c.events);
    }

    // Without a callback a change is still remembered: the callback set later does not get it.
    reader->setOnActivePageChanged({});
    manager->set_publication(publicationWithIds({ 10, 20, 21, 22 }), *reader, defaultView);
    listen(*reader, "A");
    reader->setDualPageModeAllowed(true);
    EXPECT_TRUE(takeEvents().empty());
    reader->setInitialPage(3);
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[22]})" });
}

TEST_F(ComponentTest, VisibleAreasAreSentOnlyWhenTheyChange)
{
    auto image = png("preview.png");
    auto reader = makeReader("A");
    manager->set_publication(publicationDescription(5, [&](int64_t) { return PageFiles { image, {} }; }), *reader, defaultView);
    show(reader);
    EXPECT_EQ(takeEvents(), (Log { R"(A pages {"publicationPageIds":[100]})", "A areas {\"visiblePages\":[" + wholeArea(100) + "]}" }));

    // The same page selected again measures the same area.
    reader->setInitialPage(0);
    settle();
    EXPECT_TRUE(takeEvents().empty());

    swipe(*reader, 0.8, 0.2);
    EXPECT_EQ(takeEvents(), (Log { R"(A pages {"publicationPageIds":[101]})", "A areas {\"visiblePages\":[" + wholeArea(101) + "]}" }));
}

TEST_F(ComponentTest, EveryTapIsSentWithItsPage)
{
    auto page = pdf("page.pdf", 390, 844);
    auto reader = makeReader("A");
    manager->set_publication(publicationWithIds({ 10, std::nullopt }, page), *reader, defaultView);
    show(reader);
    display();
    takeEvents();
    for (int i = 0; i < 2; ++i) {
        fingers->tap({ 195, 211 });
        advance(0.5);
    }
    EXPECT_EQ(takeEvents(), (Log { R"(A click {"publicationPageId":10,"x":0.5,"y":0.25})", R"(A click {"publicationPageId":10,"x":0.5,"y":0.25})" }));

    // A page without identifier.
    swipe(*reader, 0.8, 0.2);
    display();
    takeEvents();
    fingers->tap({ 97.5, 633 });
    advance(0.5);
    EXPECT_EQ(takeEvents(), Log { R"(A click {"publicationPageId":null,"x":0.25,"y":0.75})" });
}

TEST_F(ComponentTest, TwoReadersKeepTheirOwnPublicationsEventsAndReports)
{
    auto first = makeReader("A");
    auto second = makeReader("B");
    EXPECT_EQ(manager->nvView(), second);
    // The first view gets its publication after the second one exists.
    manager->set_publication(publicationWithIds({ 20, 21, 22 }), *second, defaultView);
    manager->set_publication(publicationWithIds({ 10, 11, 12 }), *first, defaultView);
    show(first, { 0, 0, 390, 422 });
    show(second, { 0, 422, 390, 422 });
    EXPECT_EQ(first->controller()->publication(), first->publication());
    EXPECT_EQ(second->controller()->publication(), second->publication());
    EXPECT_EQ(takeEvents(), (Log { R"(A pages {"publicationPageIds":[10]})", R"(B pages {"publicationPageIds":[20]})" }));

    swipe(*second, 0.8, 0.2);
    EXPECT_EQ(takeEvents(), Log { R"(B pages {"publicationPageIds":[21]})" });
    swipe(*first, 0.8, 0.2);
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[11]})" });

    // Each filters against its own last report: the same page set in the other reader is sent.
    second->setInitialPage(1);
    EXPECT_TRUE(takeEvents().empty());
    manager->set_publication(publicationWithIds({ 10, 21, 12 }), *first, defaultView);
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[21]})" });
}

TEST_F(ComponentTest, RemovingTheViewEndsItsReaderButCoveringItDoesNot)
{
    auto image = png("preview.png");
    auto reader = makeReader("A");
    manager->set_publication(publicationDescription(5, [&](int64_t) { return PageFiles { image, {} }; }), *reader, defaultView);
    size_t pendingBefore = m_clock->pendingCount();
    show(reader);
    takeEvents();
    std::weak_ptr<NVRavorezIvidadViewController> weakController = reader->controller();

    // Covered by a full-screen screen: the reader's view leaves the window, not the host.
    auto cover = std::make_shared<ViewController>();
    cover->setModalPresentationStyle(ModalPresentationStyle::FullScreen);
    rootController->presentViewController(cover, false);
    settle();
    EXPECT_FALSE(reader->window());
    EXPECT_EQ(reader->superview(), rootController->view());
    EXPECT_EQ(reader->controller(), weakController.lock());
    cover->dismissViewControllerAnimated(false);
    settle();
    EXPECT_TRUE(takeEvents().empty());
    swipe(*reader, 0.8, 0.2);
    EXPECT_EQ(takeEvents(), (Log { R"(A pages {"publicationPageIds":[101]})", "A areas {\"visiblePages\":[" + wholeArea(101) + "]}" }));

    std::weak_ptr<platform::ui::CollectionViewCell> weakCell = visibleCell(*reader);
    reader->removeFromSuperview();
    EXPECT_FALSE(reader->controller());
    EXPECT_TRUE(weakController.expired());
    EXPECT_TRUE(weakCell.expired());
    EXPECT_TRUE(rootController->childViewControllers().empty());
    // Work already scheduled runs out; nothing re-arms.
    advance(1);
    EXPECT_EQ(m_clock->pendingCount(), pendingBefore);
    settle();
    EXPECT_TRUE(takeEvents().empty());

    // Shown again: a new reader, and what was reported before is sent again.
    show(reader);
    ASSERT_TRUE(reader->controller());
    EXPECT_EQ(reader->controller()->activePage(), 0);
    EXPECT_EQ(takeEvents(), (Log { R"(A pages {"publicationPageIds":[100]})", "A areas {\"visiblePages\":[" + wholeArea(100) + "]}" }));
}

TEST_F(ComponentTest, DestroyingTheScreenWithItsReaderIsSafe)
{
    auto reader = makeReader("A");
    manager->set_publication(publicationDescription(3), *reader, defaultView);
    show(reader);
    std::weak_ptr<NVRavorezIvidadViewController> weakController = reader->controller();
    std::weak_ptr<NVView> weakReader = reader;
    reader.reset();
    manager.reset();
    // The host view goes with its parent, in the middle of the parent's destruction.
    rootController.reset();
    window.reset();
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(weakReader.expired());
    EXPECT_TRUE(weakController.expired());
}

// The bridge lets its modules go on their own queues; the manager may hold the last
// reference to a host view whose screen is gone, with its reader still inside.
TEST_F(ComponentTest, AManagerReleasedOnAnotherThreadLetsItsViewGoOnTheMainThread)
{
    auto reader = makeReader("A");
    manager->set_publication(publicationDescription(3), *reader, defaultView);
    show(reader);
    std::weak_ptr<NVView> weakReader = reader;
    std::weak_ptr<NVRavorezIvidadViewController> weakController = reader->controller();
    reader.reset();
    fingers.reset();
    window.reset();
    rootController.reset();
    core::MainRunLoop::runUntilIdle();
    ASSERT_FALSE(weakReader.expired());

    std::thread([last = std::move(manager)]() mutable { last.reset(); }).join();
    EXPECT_FALSE(weakReader.expired());
    core::MainRunLoop::runUntilIdle();
    EXPECT_TRUE(weakReader.expired());
    EXPECT_TRUE(weakController.expired());
}

TEST_F(ComponentTest, MountingAndUnmountingManyTimesLeavesNothingBehind)
{
    auto page = pdf("page.pdf", 100, 200);
    auto image = png("preview.png");
    auto description = publicationDescription(4, [&](int64_t) { return PageFiles { image, page }; });
    size_t pendingBefore = m_clock->pendingCount();
    std::vector<std::weak_ptr<void>> left;
    for (int i = 0; i < 50; ++i) {
        auto reader = makeReader("A");
        manager->set_publication(description, *reader, defaultView);
        reader->setInitialPage(i % 4);
        show(reader, Rect { 0, 0, 100, 200 });
        display();
        auto cell = visibleCell(*reader);
        ASSERT_TRUE(cell);
        ASSERT_EQ(cell->getPdfViews().size(), 1u);
        ASSERT_TRUE(cell->getPdfViews().front()->hasDocument());
        left.push_back(reader->controller());
        left.push_back(cell);
        left.push_back(cell->getPdfViews().front());
        reader->removeFromSuperview();
    }
    manager.reset();
    ASSERT_TRUE(platform::graphics::TiledLayer::waitUntilAllIdle(kDrawGuard));
    advance(1);
    for (auto& weak : left)
        EXPECT_TRUE(weak.expired());
    EXPECT_EQ(m_clock->pendingCount(), pendingBefore);
    EXPECT_EQ(openFilesIn(dir.path()), std::vector<std::string> {});
}

}

namespace {

TEST_F(ComponentTest, StoredPropertiesReachTheControllerPublicationFirst)
{
    auto reader = makeReader("A");
    manager->set_publication(publicationDescription(10), *reader, defaultView);
    reader->setInitialPage(7);
    show(reader);
    auto controller = reader->controller();
    ASSERT_TRUE(controller);
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[107]})" });

    // The controller drifts to a shorter publication behind the view's back: it shows its
    // last page and keeps its active page.
    controller->setPublication(publication(2));
    settle();
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[101]})" });
    EXPECT_EQ(controller->activePage(), 7);

    // Forwarded again, the publication comes before the initial page, which is then chosen
    // among its pages.
    reader->loadConfiguration();
    settle();
    EXPECT_EQ(takeEvents(), Log { R"(A pages {"publicationPageIds":[107]})" });
    EXPECT_EQ(controller->activePage(), 7);
    EXPECT_EQ(controller->getVisibleItem(), 7);
}

}

#ifndef NDEBUG
namespace {

// Off the main thread, the reader's entry points stop at once instead of racing the views.
TEST(ReaderThreadCheckDeathTest, EntryPointsOffTheMainThreadAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each makes its object on the main thread and gives back the call to make from another.
    struct Case {
        const char* entry;
        std::function<std::function<void()>()> make;
    } cases[] = {
        { "setInitialPage", [] {
             auto view = NVView::create();
             return std::function<void()>([view] { view->setInitialPage(3); });
         } },
        { "setTapDelay", [] {
             auto controller = NVRavorezIvidadViewController::initWithPublication(nullptr, {});
             return std::function<void()>([controller] { controller->setTapDelay(0.5); });
         } },
        { "setupWithPages", [] {
             auto cell = platform::ui::CollectionViewCell::make<NVReplicaPageCollectionViewCell>(Rect { 0, 0, 100, 100 });
             return std::function<void()>([cell] { cell->setupWithPages({}, false, true, std::nullopt, 0.3, false); });
         } },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_DEATH(
            {
                auto call = c.make();
                std::thread worker(call);
                worker.join();
            },
            std::string(c.entry) + " called off the main thread");
    }
}

}
#endif
