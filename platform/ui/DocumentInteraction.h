#pragma once

// The document interaction controller: hands a document named by a URL to the system's
// options menu or preview. The stand-in shows
//   - the options menu as a sheet along the bottom of the view it is shown in, holding the
//     document's thumbnail (a generic page for a document without a preview);
//   - the preview as a full-screen controller, presented from the controller the delegate
//     gives, showing the first page of a PDF (poppler) or an image (gdk-pixbuf) fitted on
//     white.
// Only file URLs naming a regular file have a preview. One menu and one preview show at a
// time, process-wide: showing either replaces what any controller shows. Main thread only,
// except creation and the URL, which may be used anywhere.

#include "platform/ui/Geometry.h"

#include <memory>
#include <optional>
#include <string>

namespace platform::ui {

class DocumentInteractionController;
class View;
class ViewController;

class DocumentInteractionControllerDelegate {
public:
    virtual ~DocumentInteractionControllerDelegate() = default;
    // The controller the preview is presented from; null shows no preview.
    virtual std::shared_ptr<ViewController> viewControllerForPreview(DocumentInteractionController&) = 0;
};

class DocumentInteractionController : public std::enable_shared_from_this<DocumentInteractionController> {
public:
    static std::shared_ptr<DocumentInteractionController> withURL(std::string url);
    ~DocumentInteractionController();

    const std::string& url() const { return m_url; }
    // The file a file URL names (query and fragment dropped); none for other URLs.
    std::optional<std::string> filePath() const;

    // Held weakly, as on the platform.
    void setDelegate(std::weak_ptr<DocumentInteractionControllerDelegate> delegate) { m_delegate = std::move(delegate); }

    // Shows the menu in `view` (over its bottom edge; the anchor rectangle is where a
    // popover would point on a larger screen). Whether the menu shows.
    bool presentOptionsMenu(Rect anchor, View& view, bool animated);
    // Presents the preview from the delegate's controller. False, showing nothing, when the
    // document has no preview or there is nothing to present from.
    bool presentPreview(bool animated);
    void dismissMenu(bool animated);
    void dismissPreview(bool animated);

    // What this controller shows now, if anything.
    std::shared_ptr<View> optionsMenuView() const;
    std::shared_ptr<ViewController> previewController() const;

private:
    explicit DocumentInteractionController(std::string url) : m_url(std::move(url)) { }

    std::string m_url;
    std::weak_ptr<DocumentInteractionControllerDelegate> m_delegate;
    std::weak_ptr<View> m_menu;
    std::weak_ptr<ViewController> m_preview;
};

}
