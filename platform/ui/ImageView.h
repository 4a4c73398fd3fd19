#pragma once

// A view that shows an image. Its intrinsic content size is the image's size in points
// (zero without an image, as on the platform), so constraints that leave its size open give
// it the image's size. The content mode places the image within the bounds.

#include "platform/ui/View.h"

#include <memory>

namespace platform::graphics {
class Image;
}

namespace platform::ui {

enum class ContentMode {
    ScaleToFill,
    ScaleAspectFit,
    ScaleAspectFill,
    // Drawn like ScaleToFill; the platform redraws such content at each change of bounds.
    Redraw,
    Center,
};

class ImageView : public View {
public:
    ImageView() = default;
    explicit ImageView(Rect frame) : View(frame) { }
    // Sized to the image at the origin, as the platform's image view starts.
    explicit ImageView(std::shared_ptr<graphics::Image>);

    const std::shared_ptr<graphics::Image>& image() const { return m_image; }
    void setImage(std::shared_ptr<graphics::Image>);
    ContentMode contentMode() const { return m_contentMode; }
    void setContentMode(ContentMode);

    // Where the image goes within `area` under the content mode; empty without an image.
    Rect imageRectInArea(Rect area) const;

    Size intrinsicContentSize() const override;
    void draw(cairo_t*, Rect bounds) override;

private:
    std::shared_ptr<graphics::Image> m_image;
    ContentMode m_contentMode { ContentMode::ScaleToFill };
};

}
