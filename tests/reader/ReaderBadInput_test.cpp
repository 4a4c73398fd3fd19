/*
 * Drives the reader component from a script bundle and checks what it logs when publication props
 * are malformed. The bundle creates an RCTRavorezIvidad view, stores its tag in the global reader,
 * and defines send() to replace its publication. Each case sends a publication written in
 * JavaScript, captures the log lines produced while it is handled, and compares the page count the
 * controller then holds. A second test checks that pages whose files do not exist yet produce no
 * log lines.
 */
#include "ReaderScenarioSupport.h"

#include "platform/core/Log.h"
#include "platform/runtime/RootView.h"
#include "reader/NVView.h"

#include <gtest/gtest.h>

namespace {

using namespace readerscenario;
namespace core = platform::core;
namespace runtime = platform::runtime;

// The root component's props carry the publication; onActivePageChanged logs through console.log,
// so page reports show up in captured logs too.
const char* const kBundle = R"(
AppRegistry.registerComponent('Reader', (rootTag, props) => {
    globalThis.reader = UIManager.createView('RCTRavorezIvidad', {
        publication: props.publication,
        onActivePageChanged: body => console.log('pages ' + JSON.stringify(body.publicationPageIds)),
    });
    UIManager.setChildren(rootTag, [reader]);
});
globalThis.send = publication => UIManager.updateView(reader, {publication});
)";

class BadInputTest : public ScriptReaderTest {
protected:
    BadInputTest() : ScriptReaderTest(kBundle) { }

    // Settles before displaying so that the created view exists and is laid out before it is
    // drawn.
    void start(const Value& publication)
    {
        rootView = runtime::RootView::create(bridge, "Reader", { { "publication", publication } });
        openWindow(rootView);
        settle();
        display();
    }

    std::shared_ptr<nv::NVView> reader()
    {
        // An eval failure gives tag 0, and a view of another type casts to null, so callers assert
        // on the result.
        return std::dynamic_pointer_cast<nv::NVView>(bridge->viewForTag(eval("reader").asInteger().value_or(0)));
    }

    // Sends a publication written in JavaScript and returns the lines logged meanwhile.
    std::vector<std::pair<core::LogLevel, std::string>> send(const std::string& publication)
    {
        core::LogCapture capture;
        eval("send(" + publication + ")");
        display();
        return capture.entries();
    }

    // Returns -1 when the controller holds no publication, so that case can be told apart from a
    // publication with 0 pages.
    static int64_t shownPages(const nv::NVView& view)
    {
        auto& publication = view.controller()->publication();
        return publication ? publication->pageCount() : -1;
    }

    using Entries = std::vector<std::pair<core::LogLevel, std::string>>;
};

TEST_F(BadInputTest, EachMistakeInAPublicationIsWrittenOnceWhereConsoleWarnWrites)
{
    auto page = pdf("page.pdf", 390, 844);
    auto good = publicationDescription(4, [&](int64_t) { return PageFiles { {}, page }; });
    start(good);
    auto view = reader();
    ASSERT_TRUE(view && view->controller());
    takeConsole();

    // Where a script's own warning goes.
    core::LogCapture scriptWarning;
    eval("console.warn('from the script')");
    ASSERT_EQ(scriptWarning.entries().size(), 1u);
    const core::LogLevel consoleWarn = scriptWarning.entries()[0].first;

    const std::string goodJS = good.toJSONString();
    // Rebuilds the good page list in JavaScript with entry index swapped for the given text, e.g.
    // index 3 of 4 replaces the last page.
    auto withPage = [&](int64_t index, const std::string& page) {
        auto list = *good["pages"].asList();
        std::string js = "{id: 7, pages: [";
        for (int64_t i = 0; i < int64_t(list.size()); ++i)
            js += (i ? ", " : "") + (i == index ? page : list[i].toJSONString());
        return js + "]}";
    };
    struct Case {
        std::string publication;
        std::string line;
        int64_t pages; // what the reader shows for it, as before
    } cases[] = {
        { "'edition-7'", "Reader: publication is a string, not an object", 0 },
        { "[" + goodJS + "]", "Reader: publication is an array, not an object", 0 },
        { "{id: 7}", "Reader: publication.pages is missing; give a list of pages", 0 },
        { "{id: 7, pages: {}}", "Reader: publication.pages is an object, not a list of pages", 0 },
        { withPage(3, "{publicationPageId: 103, pdfPath: 'file://" + page + "'}"),
            "Reader: publication.pages[3].pdfPath is a file:// URL; give a path", 4 },
        { withPage(2, "{publicationPageId: '102', pdfPath: '" + page + "'}"),
            "Reader: publication.pages[2].publicationPageId is a string, not a number", 4 },
        { withPage(1, "{publicationPageId: true, pdfPath: '" + page + "'}"),
            "Reader: publication.pages[1].publicationPageId is a boolean, not a number", 4 },
    };
    // Per case: warned once, silent on an identical repeat, silent for a good publication, warned
    // again after it, then reset with the good one.
    for (auto& c : cases) {
        SCOPED_TRACE(c.publication);
        EXPECT_EQ(send(c.publication), (Entries { { consoleWarn, c.line } }));
        // Structural mistakes leave 0 pages; a bad field in one page still leaves all 4.
        EXPECT_EQ(shownPages(*view), c.pages);
        EXPECT_EQ(send(c.publication), Entries {}) << "the same mistake again";
        EXPECT_EQ(send(goodJS), Entries {});
        EXPECT_EQ(shownPages(*view), 4);
        EXPECT_EQ(send(c.publication), (Entries { { consoleWarn, c.line } })) << "after a usable publication";
        EXPECT_EQ(send(goodJS), Entries {});
    }

    // A different mistake right after another one is written too; a cleared publication is
    // no mistake.
    EXPECT_EQ(send("{id: 7}"), (Entries { { consoleWarn, "Reader: publication.pages is missing; give a list of pages" } }));
    // Comes straight after a different mistake, which is not treated as a repeat.
    EXPECT_EQ(send("'edition-7'"), (Entries { { consoleWarn, "Reader: publication is a string, not an object" } }));
    // A null or undefined publication clears it and is no mistake, so nothing is logged.
    EXPECT_EQ(send("null"), Entries {});
    EXPECT_EQ(send("undefined"), Entries {});
}

TEST_F(BadInputTest, PagesWhoseFilesAreNotThereYetStayQuiet)
{
    // An edition still downloading: its files come later.
    auto missing = publicationDescription(3, [&](int64_t i) {
        // These paths under dir are never written, so every page file is missing.
        std::string preview = dir / ("preview-" + std::to_string(i) + ".png");
        std::string page = dir / ("page-" + std::to_string(i) + ".pdf");
        return PageFiles { preview, page };
    });
    // Capturing starts before the launch, so log lines from the first load are checked too.
    core::LogCapture capture;
    start(missing);
    auto view = reader();
    ASSERT_TRUE(view && view->controller());
    run(1);
    display();
    // Resending the same publication with its files still missing logs nothing either.
    EXPECT_EQ(send(missing.toJSONString()), Entries {});
    run(1);
    EXPECT_EQ(capture.entries(), Entries {});
    // The pages are counted even though none of their files exist.
    EXPECT_EQ(shownPages(*view), 3);
}

}
