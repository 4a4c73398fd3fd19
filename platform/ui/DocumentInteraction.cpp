/*
 * Shows a document's first page, or the file as an image, either in a sheet at the bottom of a
 * given view or in a full-screen presented controller. Content is loaded afresh on each call from
 * the URL's file path. Process-wide weak pointers track the one sheet and one preview on screen,
 * so a new menu removes both and a new preview reuses one already shown by swapping its content.
 * Each preview records its owner, and dismissPreview() and previewController() act only for that
 * owner.
 */
#include "platform/ui/DocumentInteraction.h"

#include "platform/core/Strings.h"
#include "platform/core/ThreadCheck.h"
#include "platform/graphics/DrawingContext.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/PDFDocument.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <sys/stat.h>

namespace platform::ui {

namespace {

using graphics::DrawingContext;
using graphics::PDFBox;

// The sheet's look: a light panel with the thumbnail in its middle.
constexpr double kMenuHeight = 240;
constexpr double kThumbnailHeight = 180;
constexpr Color kMenuColor { 0.93, 0.93, 0.95, 1 };
constexpr Color kGenericPageColor { 0.80, 0.82, 0.86, 1 };

// A document's first page, drawn fitted into a view.
struct DocumentContent {
    std::shared_ptr<graphics::PDFDocument> document;
    std::shared_ptr<graphics::PDFPage> page;
    std::shared_ptr<graphics::Image> image;

    // With no page and no image, draw() shows a blank page shape.
    bool empty() const { return !page && !image; }
    Size size() const
    {
        if (page)
            return page->displayBoxRect(PDFBox::Crop).size();
        if (image)
            return image->size();
        // Upright page proportions for the shape drawn when nothing loaded.
        return { 3, 4 };
    }
};

DocumentContent loadContent(const std::optional<std::string>& path)
{
    DocumentContent content;
    struct stat st;
    // Only a regular file: opening a FIFO or a device would block or read forever.
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return content;
    // A PDF comes first; one with no pages or an empty crop box falls through to loading an image.
    if (auto document = graphics::PDFDocument::openPath(*path); document && document->pageCount() > 0) {
        auto page = document->page(1);
        Rect box = page ? page->displayBoxRect(PDFBox::Crop) : Rect {};
        if (page && box.width > 0 && box.height > 0) {
            content.document = document;
            content.page = page;
            return content;
        }
    }
    content.image = graphics::Image::fromFile(*path);
    // An image without a positive size counts as nothing loaded.
    if (content.image && (content.image->size().width <= 0 || content.image->size().height <= 0))
        content.image = nullptr;
    return content;
}

Rect aspectFit(Size content, Rect area)
{
    // Empty content or area gives a zero-size rect at the area's origin, which draw() treats as
    // nothing to draw.
    if (content.width <= 0 || content.height <= 0 || area.width <= 0 || area.height <= 0)
        return { area.x, area.y, 0, 0 };
    // The smaller ratio fits both sides and the leftover is split evenly: 600 x 800 into 300 x 300
    // scales by 0.375 to 225 x 300, placed at x + 37.5.
    double scale = std::min(area.width / content.width, area.height / content.height);
    double w = content.width * scale;
    double h = content.height * scale;
    return { area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h };
}

// Draws the content fitted into its bounds: on white for a document, a plain page shape
// for one without a preview.
class DocumentContentView final : public View {
public:
    explicit DocumentContentView(DocumentContent content) : m_content(std::move(content)) { }

    void draw(cairo_t* cairo, Rect bounds) override
    {
        DrawingContext context(cairo);
        Rect drawn = aspectFit(m_content.size(), bounds);
        if (drawn.width <= 0 || drawn.height <= 0)
            return;
        context.saveGState();
        // Nothing loaded: only the generic page color fills the fitted rect.
        if (m_content.empty()) {
            context.setFillColor(kGenericPageColor.r, kGenericPageColor.g, kGenericPageColor.b, 1);
            context.fillRect(drawn);
        } else {
            context.setFillColor(1, 1, 1, 1);
            context.fillRect(drawn);
            // Keeps the page's drawing inside the fitted rect.
            context.clipToRect(drawn);
            if (m_content.page) {
                Rect box = m_content.page->displayBoxRect(PDFBox::Crop);
                // The fit kept the crop box's proportions, so one scale serves both axes.
                double scale = drawn.width / box.width;
                // Display space is y up: flip it onto the view's y-down space.
                context.translate(drawn.x, drawn.y + drawn.height);
                context.scale(scale, -scale);
                // Moves the crop box origin onto the fitted rect's bottom corner before the page's
                // own display transform applies.
                context.translate(-box.x, -box.y);
                context.concatCTM(m_content.page->displayTransform(PDFBox::Crop));
                context.drawPDFPage(*m_content.page);
            } else {
                context.drawImage(*m_content.image, drawn);
            }
        }
        context.restoreGState();
    }

private:
    DocumentContent m_content;
};

class PreviewController final : public ViewController {
public:
    explicit PreviewController(DocumentContent content) : m_content(std::move(content)) { }

    // Shows another document in place, without a new presentation.
    void setContent(DocumentContent content)
    {
        m_content = std::move(content);
        // Only once the view is loaded; otherwise loadView() adds the page from the new content.
        if (m_page) {
            m_page->removeFromSuperview();
            addPage();
        }
    }

protected:
    void loadView() override
    {
        ViewController::loadView();
        view()->setBackgroundColor(Color::white());
        addPage();
    }

private:
    void addPage()
    {
        // Reached only with the view loaded, from loadView() or from setContent() after a page was
        // added.
        auto root = viewIfLoaded();
        m_page = std::make_shared<DocumentContentView>(m_content);
        m_page->setFrame(root->bounds());
        m_page->setAutoresizingMask(Autoresizing::FlexibleWidth | Autoresizing::FlexibleHeight);
        root->addSubview(m_page);
    }

    DocumentContent m_content;
    std::shared_ptr<View> m_page;

public:
    // The interaction controller whose document shows.
    const DocumentInteractionController* owner { nullptr };
};

std::shared_ptr<View> makeMenuView(const DocumentContent& content, Rect bounds)
{
    // The sheet takes at most its fixed height, less in a short view, and sits on the bottom edge.
    double height = std::min(kMenuHeight, bounds.height);
    auto sheet = std::make_shared<View>(Rect { bounds.x, bounds.y + bounds.height - height, bounds.width, height });
    sheet->setBackgroundColor(kMenuColor);
    sheet->setAutoresizingMask(Autoresizing::FlexibleWidth | Autoresizing::FlexibleTopMargin);
    // Leaves at least 10 points above and below the thumbnail, and 20 at each side.
    double thumbnailHeight = std::min(kThumbnailHeight, height - 20);
    auto thumbnail = std::make_shared<DocumentContentView>(content);
    thumbnail->setFrame(aspectFit(content.size(), { 20, (height - thumbnailHeight) / 2, bounds.width - 40, thumbnailHeight }));
    thumbnail->setAutoresizingMask(Autoresizing::FlexibleLeftMargin | Autoresizing::FlexibleRightMargin);
    sheet->addSubview(thumbnail);
    return sheet;
}

// What shows now, process-wide.
std::weak_ptr<View> g_shownMenu;
std::weak_ptr<PreviewController> g_shownPreview;

void removeShownMenu()
{
    if (auto menu = g_shownMenu.lock())
        menu->removeFromSuperview();
    g_shownMenu.reset();
}

// The preview on screen (presented or on its way), if any.
std::shared_ptr<PreviewController> shownPreview()
{
    auto preview = g_shownPreview.lock();
    // A preview without a presenter, or on its way out, counts as not shown.
    return preview && preview->presentingViewController() && !preview->isBeingDismissed() ? preview : nullptr;
}

void dismissShownPreview()
{
    auto preview = shownPreview();
    // Forgotten in every case, so later calls no longer reuse this preview.
    g_shownPreview.reset();
    if (!preview)
        return;
    if (preview->isBeingPresented()) {
        // Cannot be dismissed mid-transition: show nothing in it instead.
        preview->setContent({});
        return;
    }
    preview->dismissViewControllerAnimated(false);
}

}

std::shared_ptr<DocumentInteractionController> DocumentInteractionController::withURL(std::string url)
{
    return std::shared_ptr<DocumentInteractionController>(new DocumentInteractionController(std::move(url)));
}

DocumentInteractionController::~DocumentInteractionController() = default;

std::optional<std::string> DocumentInteractionController::filePath() const
{
    return core::pathFromFileURL(m_url);
}

// Any shown menu or preview goes first, so at most one sheet shows process-wide. It returns true
// even for a file that loaded nothing, which shows the blank page shape.
bool DocumentInteractionController::presentOptionsMenu(Rect, View& view, bool)
{
    NV_ASSERT_MAIN_THREAD();
    removeShownMenu();
    dismissShownPreview();
    auto menu = makeMenuView(loadContent(filePath()), view.bounds());
    view.addSubview(menu);
    m_menu = menu;
    g_shownMenu = menu;
    return true;
}

bool DocumentInteractionController::presentPreview(bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    auto delegate = m_delegate.lock();
    // The delegate picks the presenter; without one, or with one whose view is not in a window,
    // nothing shows.
    auto presenter = delegate ? delegate->viewControllerForPreview(*this) : nullptr;
    if (!presenter || !presenter->viewIfLoaded() || !presenter->viewIfLoaded()->window())
        return false;
    auto content = loadContent(filePath());
    // Unlike the menu, a preview needs a loaded page or image.
    if (content.empty())
        return false;
    removeShownMenu();
    // A preview already on screen shows the new document: no second presentation, and
    // none refused because the first is still on its way in.
    if (auto shown = shownPreview()) {
        shown->setContent(std::move(content));
        shown->owner = this;
        m_preview = shown;
        return true;
    }
    auto preview = std::make_shared<PreviewController>(std::move(content));
    preview->setModalPresentationStyle(ModalPresentationStyle::FullScreen);
    auto context = presenter;
    // The topmost parent decides: if it already presents something, a second presentation is
    // refused here.
    while (context->parentViewController())
        context = context->parentViewController();
    if (context->presentedViewController())
        return false;
    presenter->presentViewController(preview, animated);
    // presentViewController() may refuse; a preview left without a presenter is not recorded.
    if (preview->presentingViewController() == nullptr)
        return false;
    preview->owner = this;
    m_preview = preview;
    g_shownPreview = preview;
    return true;
}

void DocumentInteractionController::dismissMenu(bool)
{
    NV_ASSERT_MAIN_THREAD();
    if (auto menu = m_menu.lock()) {
        menu->removeFromSuperview();
        // The global is cleared only while it still points at this controller's menu, not at one
        // shown by another.
        if (g_shownMenu.lock() == menu)
            g_shownMenu.reset();
    }
    m_menu.reset();
}

void DocumentInteractionController::dismissPreview(bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    auto preview = std::static_pointer_cast<PreviewController>(m_preview.lock());
    m_preview.reset();
    // Only the owner of a fully presented preview may dismiss it; another controller's preview, or
    // one mid-transition, stays. The weak link is cleared in every case.
    if (!preview || preview->owner != this || !preview->presentingViewController() || preview->isBeingPresented() || preview->isBeingDismissed())
        return;
    preview->dismissViewControllerAnimated(animated);
}

std::shared_ptr<View> DocumentInteractionController::optionsMenuView() const
{
    auto menu = m_menu.lock();
    // A menu taken out of its superview, as by another controller's call, no longer counts.
    return menu && menu->superview() ? menu : nullptr;
}

std::shared_ptr<ViewController> DocumentInteractionController::previewController() const
{
    auto preview = std::static_pointer_cast<PreviewController>(m_preview.lock());
    // Null once another controller took over the preview or it lost its presenter.
    return preview && preview->owner == this && preview->presentingViewController() ? preview : nullptr;
}

}
