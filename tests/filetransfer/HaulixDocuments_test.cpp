// previewDocument, openDocument and excludeFromBackupKey through the bridge, with the
// application's window on screen: what shows is checked in rendered screenshots.

#include "HaulixTestSupport.h"

#include "filetransfer/HaulixDocuments.h"
#include "platform/core/Clock.h"
#include "platform/core/Strings.h"
#include "platform/core/CallJournal.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationDelegate.h"
#include "platform/ui/Device.h"
#include "platform/ui/DocumentInteraction.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "tests/support/Waits.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <condition_variable>
#include <cstdlib>
#include <sys/xattr.h>

namespace {

using namespace haulix_test;
namespace ui = platform::ui;
using platform::core::CallJournal;

// Drives Haulix's document methods through the bridge on a phone-profile window whose root view
// has a known colour, and checks what shows in rendered screenshots. SetUp builds the window,
// hands it to the application through WindowDelegate, resets the call journal and draws a marker
// PDF and two one-colour PNGs with cairo. Each test calls a method, then reads the journal and the
// module's document controller. screenshot advances a virtual clock past the presentation
// animation before rendering, and pixels are compared within a tolerance. The last test checks the
// user extended attribute that excludeFromBackupKey sets, and its error answers.
class WindowDelegate final : public ui::ApplicationDelegate {
public:
    std::shared_ptr<ui::Window> window() const override { return m_window; }
    std::shared_ptr<ui::Window> m_window;
};

// A two-page PDF of 200 x 300 points: page 1 white with a red top-left quarter and a blue
// bottom-right quarter; page 2 all green.
void writeMarkerPdf(const fs::path& path)
{
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 200, 300);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 0, 100, 150);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_rectangle(cr, 100, 150, 100, 150);
    cairo_fill(cr);
    cairo_show_page(cr);
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_paint(cr);
    cairo_show_page(cr);
    cairo_destroy(cr);
    // Finishing the surface writes the PDF out completely before any test reads it.
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
}

// A 40 x 20 pixel PNG of one colour.
void writePng(const fs::path& path, double r, double g, double b)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 40, 20);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
}

// Each channel may be off by up to 12. Alpha is not compared.
bool near(ui::Pixel p, int r, int g, int b)
{
    return std::abs(p.r - r) <= 12 && std::abs(p.g - g) <= 12 && std::abs(p.b - b) <= 12;
}

std::string describe(ui::Pixel p)
{
    return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ", " + std::to_string(p.a) + ")";
}

// The pixel is read twice: once to test it, once to print its actual RGBA on failure.
#define EXPECT_PIXEL(bitmap, x, y, r, g, b) \
    EXPECT_TRUE(near((bitmap).pixelAtPoint({ x, y }), r, g, b)) << "at (" << (x) << ", " << (y) << "): " << describe((bitmap).pixelAtPoint({ x, y }))

// The root view's colour in 0-255 channels. SetUp divides them by 255.
const int kRoot[3] = { 26, 51, 128 };
// The colour the options menu sheet is expected to render in.
const int kMenu[3] = { 237, 237, 242 };

class DocumentsTest : public HaulixTest {
protected:
    void SetUp() override
    {
        HaulixTest::SetUp();
        // The phone profile fixes the screen behind every coordinate below. The checks assume 390
        // points wide, and 844 tall, since a page fitted at y 129.5 with height 585 leaves 129.5
        // below as well.
        ui::Device::current().configure(ui::DeviceProfile::phone());
        auto& application = ui::Application::shared();
        // Clears state left by an earlier test before this one configures it.
        application.resetForTesting();
        // Only these schemes count as openable, and the scheme test depends on this list.
        application.setOpenableURLSchemes({ "http", "https", "mailto", "tel" });
        root = std::make_shared<ui::ViewController>();
        root->view()->setBackgroundColor(ui::Color { kRoot[0] / 255.0, kRoot[1] / 255.0, kRoot[2] / 255.0, 1 });
        appDelegate->m_window = std::make_shared<ui::Window>();
        appDelegate->m_window->setRootViewController(root);
        appDelegate->m_window->makeKeyAndVisible();
        application.setDelegate(appDelegate);
        // Each test then sees only its own journal entries.
        platform::core::CallJournal::shared().reset();
        // NV_SCREENSHOT_DIR keeps the screenshots for a look; else they go with the home.
        const char* keep = std::getenv("NV_SCREENSHOT_DIR");
        shots = keep && *keep ? fs::path(keep) : home->root() / "screenshots";
        fs::create_directories(shots);
        // The space in "front page.pdf" means its file URL needs escaping.
        writeMarkerPdf(work / "front page.pdf");
        // 0.8 green is expected as 204 (0.8 × 255), and orange's 0.5 as 128.
        writePng(work / "green.png", 0, 0.8, 0);
        writePng(work / "orange.png", 1, 0.5, 0);
    }

    void TearDown() override
    {
        // Pending main-thread work runs first. Then the application is reset, the window and root
        // are released, and the base fixture tears down last.
        platform::core::MainRunLoop::runUntilIdle();
        ui::Application::shared().resetForTesting();
        appDelegate->m_window.reset();
        root.reset();
        HaulixTest::TearDown();
    }

    // url keeps the path unescaped. escapedURL percent-encodes everything but the listed reserved
    // characters, which is the form the controller and the journal report: "front page.pdf"
    // becomes "front%20page.pdf".
    std::string url(const std::string& name) const { return "file://" + (work / name).string(); }
    std::string escapedURL(const std::string& name) const
    {
        return "file://" + platform::core::percentEncode((work / name).string(), "!*'();/?:@&=+$,#");
    }

    // The screen after the presentation's animation ended, also kept as a PNG.
    ui::Bitmap screenshot(const std::string& name)
    {
        // Advancing by the presentation duration and draining the main loop finishes any
        // animation. Scale 1 keeps pixel coordinates equal to points.
        clock->advance(ui::ViewController::presentationDuration);
        platform::core::MainRunLoop::runUntilIdle();
        auto bitmap = ui::renderView(*appDelegate->m_window, 1);
        EXPECT_TRUE(bitmap.writePNG((shots / (name + ".png")).string()).ok());
        return bitmap;
    }

    std::shared_ptr<ui::DocumentInteractionController> controller() const
    {
        // The module's controller, cast to the platform type to reach its URL, menu view and
        // preview controller.
        return std::static_pointer_cast<ui::DocumentInteractionController>(module()->documentController());
    }

    // Counts root subviews whose frame starts below y 500. The tests read this as the number of
    // options menus along the bottom.
    size_t menusInRoot() const
    {
        size_t count = 0;
        for (const auto& view : root->view()->subviews())
            count += view->frame().y > 500;
        return count;
    }

    platform::core::ScopedVirtualClock clock;
    std::shared_ptr<WindowDelegate> appDelegate { std::make_shared<WindowDelegate>() };
    std::shared_ptr<ui::ViewController> root;
    fs::path shots;
};

// A resolved call answers with a one-element list holding null.
const Value kResolved = Value::list({ Value() });

// The thumbnail is the 200 x 300 page at scale 0.6: 120 x 180 at (135, 634). Page 1's red quarter
// covers x 135-195, y 634-724, and the blue one x 195-255, y 724-814. So (150, 650) is red, (240,
// 800) blue and (240, 650) white, while (125, 700) lies left of the box on the menu.
TEST_F(DocumentsTest, TheOptionsMenuShowsTheThumbnailOverTheBottomOfTheRootView)
{
    auto reply = call("previewDocument", { url("front page.pdf"), Value() });
    ASSERT_TRUE(reply.resolved()) << reply;
    EXPECT_EQ(reply.value(), kResolved);
    // previewDocument answers on the module's queue. openDocument, in the next test, answers on
    // the main thread.
    EXPECT_EQ(reply.queueLabel, "Haulix.queue");
    EXPECT_EQ(platform::core::CallJournal::shared().entries(), std::vector<std::string> { "DocumentInteraction.presentOptionsMenu " + escapedURL("front page.pdf") });
    ASSERT_TRUE(controller());
    EXPECT_EQ(controller()->url(), escapedURL("front page.pdf"));
    ASSERT_TRUE(controller()->optionsMenuView());
    EXPECT_EQ(controller()->optionsMenuView()->superview(), root->view());

    auto shot = screenshot("options-menu");
    // The root view above the sheet, the sheet along the bottom edge.
    EXPECT_PIXEL(shot, 195, 300, kRoot[0], kRoot[1], kRoot[2]);
    EXPECT_PIXEL(shot, 10, 610, kMenu[0], kMenu[1], kMenu[2]);
    EXPECT_PIXEL(shot, 380, 840, kMenu[0], kMenu[1], kMenu[2]);
    // The thumbnail (120 x 180 at 135, 634): page 1's red and blue quarters and white.
    EXPECT_PIXEL(shot, 150, 650, 255, 0, 0);
    EXPECT_PIXEL(shot, 240, 800, 0, 0, 255);
    EXPECT_PIXEL(shot, 240, 650, 255, 255, 255);
    EXPECT_PIXEL(shot, 125, 700, kMenu[0], kMenu[1], kMenu[2]);
}

// At scale 1.95 (390 / 200) the page is 585 high. Centred on 844 it spans y 129.5 to 714.5, with
// its quarters meeting at x 195 and y 422. So (50, 200) is red, (340, 650) blue, and y 60 and y
// 800 fall outside the page, on white.
TEST_F(DocumentsTest, OpenPresentsAFullScreenPreviewOfAPdfsFirstPageOnWhite)
{
    auto reply = call("openDocument", { url("front page.pdf"), "https://" });
    ASSERT_TRUE(reply.resolved()) << reply;
    EXPECT_EQ(reply.value(), kResolved);
    EXPECT_TRUE(reply.onMainThread);
    EXPECT_EQ(platform::core::CallJournal::shared().entries(), std::vector<std::string> { "DocumentInteraction.presentPreview " + escapedURL("front page.pdf") });
    ASSERT_TRUE(controller() && controller()->previewController());
    EXPECT_EQ(root->presentedViewController(), controller()->previewController());
    EXPECT_EQ(root->presentedViewController()->modalPresentationStyle(), ui::ModalPresentationStyle::FullScreen);

    auto shot = screenshot("pdf-preview");
    // The page (200 x 300) fitted to 390 x 585 at y 129.5, white around, the root covered.
    EXPECT_PIXEL(shot, 195, 60, 255, 255, 255);
    EXPECT_PIXEL(shot, 195, 800, 255, 255, 255);
    EXPECT_PIXEL(shot, 50, 200, 255, 0, 0);
    EXPECT_PIXEL(shot, 340, 650, 0, 0, 255);
    EXPECT_PIXEL(shot, 340, 200, 255, 255, 255);
    EXPECT_PIXEL(shot, 50, 650, 255, 255, 255);
}

// 40 x 20 at scale 9.75 is 390 x 195, spanning y 324.5 to 519.5. (5, 330) lies just inside that
// band, y 300 and y 540 just outside it. A null scheme is accepted.
TEST_F(DocumentsTest, OpenPreviewsAnImageFittedOnWhite)
{
    auto reply = call("openDocument", { url("green.png"), Value() });
    ASSERT_TRUE(reply.resolved()) << reply;
    auto shot = screenshot("image-preview");
    // 40 x 20 fitted to 390 x 195 at y 324.5.
    EXPECT_PIXEL(shot, 195, 420, 0, 204, 0);
    EXPECT_PIXEL(shot, 5, 330, 0, 204, 0);
    EXPECT_PIXEL(shot, 195, 300, 255, 255, 255);
    EXPECT_PIXEL(shot, 195, 540, 255, 255, 255);
}

TEST_F(DocumentsTest, DocumentsWithoutAPreviewAreRejectedAndShowNothing)
{
    file("notes.txt", "plain text, no preview");
    fs::create_directories(work / "folder.pdf");
    file("broken.pdf", "%PDF-1.4 not really");
    // None of these has a preview: plain text, a missing file, a folder named .pdf, a file with
    // only a PDF header line, a plain path, an https URL, an empty string and a file URL with a
    // host.
    const std::vector<std::string> uris = {
        url("notes.txt"), url("missing.pdf"), url("folder.pdf"), url("broken.pdf"),
        (work / "front page.pdf").string(), // a plain path is no file URL
        "https://example.com/front.pdf", "", "file://example.com" + (work / "green.png").string(),
    };
    for (const auto& uri : uris) {
        SCOPED_TRACE(uri);
        auto reply = call("openDocument", { uri, Value() });
        ASSERT_TRUE(reply.rejected()) << reply;
        EXPECT_EQ(reply.code(), "EINVAL");
        EXPECT_EQ(reply.message(), "document is not supported");
        // A rejection leaves nothing presented.
        EXPECT_FALSE(root->presentedViewController());
    }
    // The menu still shows for them (a plain page for a thumbnail), and resolves.
    auto reply = call("previewDocument", { url("notes.txt"), Value() });
    EXPECT_EQ(reply.value(), kResolved);
    EXPECT_TRUE(controller()->optionsMenuView());
    auto shot = screenshot("options-menu-generic");
    // (195, 724) is the centre of the thumbnail box, where the generic thumbnail must show this
    // colour.
    EXPECT_PIXEL(shot, 195, 724, 204, 209, 219);
}

TEST_F(DocumentsTest, ASchemeTheAppCannotOpenIsRefusedBeforeAnythingShows)
{
    std::vector<std::string> seenWhenRecorded;
    for (const char* method : { "previewDocument", "openDocument" }) {
        // A bare "https" with no colon is refused like an unknown scheme, while "http:" passes
        // below. The refusal comes before any presentation, so the journal stays empty and no menu
        // or preview appears.
        for (const char* scheme : { "nuvarel-unknown://", "https", "", "ftp://x" }) {
            SCOPED_TRACE(std::string(method) + " " + scheme);
            auto reply = call(method, { url("front page.pdf"), scheme });
            ASSERT_TRUE(reply.rejected()) << reply;
            EXPECT_EQ(reply.code(), "EINVAL");
            EXPECT_EQ(reply.message(), "scheme is not supported");
            EXPECT_TRUE(platform::core::CallJournal::shared().entries().empty());
            EXPECT_FALSE(root->presentedViewController());
            EXPECT_EQ(menusInRoot(), 0u);
            // The request still replaced the controller.
            ASSERT_TRUE(controller());
            EXPECT_EQ(controller()->url(), escapedURL("front page.pdf"));
        }
    }
    auto shot = screenshot("scheme-refused");
    // With every request refused, the root colour shows where a menu would sit.
    EXPECT_PIXEL(shot, 195, 700, kRoot[0], kRoot[1], kRoot[2]);
    // Openable schemes in any case pass.
    for (const char* scheme : { "http:", "HTTPS://x", "mailto:", "tel:" })
        EXPECT_TRUE(call("previewDocument", { url("front page.pdf"), scheme }).resolved()) << scheme;
}

TEST_F(DocumentsTest, AFileNameWithASpaceIsEscapedIntoTheURL)
{
    ASSERT_TRUE(fs::exists(work / "front page.pdf"));
    auto reply = call("openDocument", { url("front page.pdf"), Value() });
    ASSERT_TRUE(reply.resolved()) << reply;
    // The controller's URL carries %20, while filePath gives back the path with its space.
    EXPECT_NE(controller()->url().find("front%20page.pdf"), std::string::npos) << controller()->url();
    EXPECT_EQ(controller()->filePath(), (work / "front page.pdf").string());
    // Non-ASCII names go in as UTF-8 escapes and still name the file.
    fs::copy_file(work / "green.png", work / "grün bild.png");
    reply = call("openDocument", { url("grün bild.png"), Value() });
    ASSERT_TRUE(reply.resolved()) << reply;
    EXPECT_NE(controller()->url().find("gr%C3%BCn%20bild.png"), std::string::npos) << controller()->url();
}

TEST_F(DocumentsTest, ASecondRequestReplacesWhatTheFirstShows)
{
    ASSERT_TRUE(call("previewDocument", { url("front page.pdf"), Value() }).resolved());
    auto first = controller();
    ASSERT_TRUE(call("previewDocument", { url("green.png"), Value() }).resolved());
    auto second = controller();
    // Each request makes a new controller. The old one loses its menu, so root holds exactly one.
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->optionsMenuView());
    EXPECT_EQ(menusInRoot(), 1u);
    auto menuShot = screenshot("second-menu");
    // The box centre is green, so the menu shows the second document.
    EXPECT_PIXEL(menuShot, 195, 724, 0, 204, 0);

    // Two previews in a row, the second while the first is still on its way in: one
    // presentation, showing the second document.
    ASSERT_TRUE(call("openDocument", { url("front page.pdf"), Value() }).resolved());
    EXPECT_EQ(menusInRoot(), 0u);
    auto presented = root->presentedViewController();
    ASSERT_TRUE(presented);
    // This call comes before any clock advance, while the first preview is still coming in. It
    // reuses the presented controller instead of presenting a second one.
    ASSERT_TRUE(call("openDocument", { url("orange.png"), Value() }).resolved());
    EXPECT_EQ(root->presentedViewController(), presented);
    EXPECT_EQ(controller()->previewController(), presented);
    auto shot = screenshot("second-preview");
    // Orange at the centre, and white where the PDF's red quarter would be, show that only the
    // second document is displayed.
    EXPECT_PIXEL(shot, 195, 420, 255, 128, 0);
    EXPECT_PIXEL(shot, 50, 200, 255, 255, 255);

    // A menu after a preview: the preview goes, the menu shows.
    ASSERT_TRUE(call("previewDocument", { url("front page.pdf"), Value() }).resolved());
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_EQ(menusInRoot(), 1u);
    // The journal holds one entry per request in call order, including the preview that was
    // replaced.
    EXPECT_EQ(platform::core::CallJournal::shared().entries(), (std::vector<std::string> {
        "DocumentInteraction.presentOptionsMenu " + escapedURL("front page.pdf"),
        "DocumentInteraction.presentOptionsMenu " + escapedURL("green.png"),
        "DocumentInteraction.presentPreview " + escapedURL("front page.pdf"),
        "DocumentInteraction.presentPreview " + escapedURL("orange.png"),
        "DocumentInteraction.presentOptionsMenu " + escapedURL("front page.pdf"),
    }));
}

TEST_F(DocumentsTest, AMainThreadThatDoesNotTurnCannotHoldTheQueue)
{
    // With a 200 ms limit, each call gives up waiting for the main thread. That thread is this
    // one, blocked on the condition variable, so its loop never turns.
    nv::haulix::setDocumentMainThreadWaitLimit(std::chrono::milliseconds(200));
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<MethodReply> replies;
    for (const char* method : { "openDocument", "previewDocument" }) {
        bridge->callMethod("Haulix", method, { url("front page.pdf"), Value() }, [&](const MethodReply& reply) {
            std::lock_guard lock(mutex);
            replies.push_back(reply);
            answered.notify_all();
        });
    }
    {
        // The main thread (this one) does not run its queue meanwhile.
        std::unique_lock lock(mutex);
        // kHangCap bounds the wait, so a hang fails the test instead of blocking it.
        ASSERT_TRUE(answered.wait_for(lock, test_support::kHangCap, [&] { return replies.size() == 2; }));
    }
    // Puts the limit back before the checks below.
    nv::haulix::setDocumentMainThreadWaitLimit(std::chrono::milliseconds(5000));
    // After timing out, openDocument rejects with the unsupported-document message, while
    // previewDocument still resolves.
    EXPECT_EQ(replies[0].kind, MethodReply::Kind::Rejected);
    EXPECT_EQ(replies[0].value["message"], Value("document is not supported"));
    EXPECT_EQ(replies[1].kind, MethodReply::Kind::Resolved);
    // The work that never started does not show up later.
    platform::core::MainRunLoop::runUntilIdle();
    EXPECT_FALSE(root->presentedViewController());
    EXPECT_EQ(menusInRoot(), 0u);
    EXPECT_TRUE(platform::core::CallJournal::shared().entries().empty());
}

// A folder whose file system keeps user extended attributes: the temporary folder, else
// /var/tmp or /dev/shm.
std::optional<fs::path> folderWithUserXattrs(const fs::path& preferred)
{
    // Candidates are tried in order with a probe file named after the process id. The first where
    // setting "user.probe" succeeds is returned, and the probe is removed either way.
    for (const fs::path& candidate : { preferred, fs::path("/var/tmp"), fs::path("/dev/shm") }) {
        auto probe = candidate / ("xattr-probe-" + std::to_string(::getpid()));
        writeBytes(probe, "x");
        bool works = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
        fs::remove(probe);
        if (works)
            return candidate;
    }
    return std::nullopt;
}

TEST_F(DocumentsTest, ExcludeFromBackupMarksTheFileAFileURLNames)
{
    auto folder = folderWithUserXattrs(work);
    if (!folder)
        GTEST_SKIP() << "no file system here keeps user extended attributes";
    // The space in the name checks that the escaping percentEncodePath adds is undone to reach the
    // file.
    auto target = *folder / ("excluded file " + std::to_string(::getpid()) + ".bin");
    writeBytes(target, "data");
    auto reply = call("excludeFromBackupKey", { "file://" + platform::core::percentEncodePath(target.string()) });
    EXPECT_EQ(reply.value(), kResolved) << reply;
    char value[8] = {};
    // The attribute holds the single byte "1", so getxattr reports length 1.
    EXPECT_EQ(::getxattr(target.c_str(), nv::haulix::kExcludedFromBackupAttribute, value, sizeof value), 1);
    EXPECT_EQ(std::string(value), "1");
    fs::remove(target);

    // An empty code means the case must resolve. A missing file rejects with the system's error
    // text, non-file URLs and plain paths are refused by name, and null is EINVAL. The three
    // strings that do not parse as file URLs resolve with no error.
    const std::vector<Case> cases = {
        rejects("missing file", { url("missing.bin") }, "EUNSPECIFIED", "No such file or directory"),
        rejects("not a file URL", { "https://example.com/a" }, "EUNSPECIFIED", "'https://example.com/a' is not a file URL"),
        rejects("plain path", { "/tmp/a" }, "EUNSPECIFIED", "'/tmp/a' is not a file URL"),
        rejects("null", { Value() }, "EINVAL", "Invalid argument 'url'"),
        resolves("not a URL: a space", { "file:///tmp/a b" }, kResolved),
        resolves("not a URL: a bad escape", { "file:///tmp/a%zz" }, kResolved),
        resolves("not a URL: empty", { "" }, kResolved),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto answer = call("excludeFromBackupKey", c.arguments);
        if (c.code.empty()) {
            EXPECT_EQ(answer.value(), c.resolved) << answer;
        } else {
            ASSERT_TRUE(answer.rejected()) << answer;
            EXPECT_EQ(answer.code(), c.code);
            EXPECT_EQ(answer.message(), c.message);
        }
    }
}

}
