/*
 * Shows a cairo-backed image in a view that starts sized to the image, and places it in the view's
 * bounds according to the content mode. imageRectInArea computes the target rectangle and draw
 * maps the surface's pixels onto it. A change of image that alters its size, and any change of
 * mode, invalidate the intrinsic content size.
 */
#include "platform/ui/ImageView.h"

#include "platform/graphics/Image.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>

namespace platform::ui {

namespace {

// Empty for no image, no surface or a non-finite size, so sizing and placement never see those.
Size imageSize(const graphics::Image* image)
{
    if (!image || !image->surface())
        return {};
    Size size = image->size();
    if (!std::isfinite(size.width) || !std::isfinite(size.height))
        return {};
    return size;
}

}

// The frame starts at the origin with the image's size.
ImageView::ImageView(std::shared_ptr<graphics::Image> image)
    : View(Rect({}, imageSize(image.get())))
    , m_image(std::move(image))
{
}

void ImageView::setImage(std::shared_ptr<graphics::Image> image)
{
    if (image == m_image)
        return;
    // Sizes are compared before the replacement, so swapping in an image of the same size leaves
    // the intrinsic content size valid.
    bool sizeChanges = imageSize(image.get()) != imageSize(m_image.get());
    m_image = std::move(image);
    if (sizeChanges)
        invalidateIntrinsicContentSize();
}

void ImageView::setContentMode(ContentMode mode)
{
    if (mode == m_contentMode)
        return;
    m_contentMode = mode;
    // The aspect-fit preference of layout depends on the mode.
    invalidateIntrinsicContentSize();
}

Size ImageView::intrinsicContentSize() const { return imageSize(m_image.get()); }

// Example: a 200×100 image in a 100×100 area at the origin. Aspect fit scales by 0.5, giving (0,
// 25, 100, 50); aspect fill scales by 1, giving (-50, 0, 200, 100).
Rect ImageView::imageRectInArea(Rect area) const
{
    Size size = imageSize(m_image.get());
    if (size.isEmpty())
        return {};
    Point center = area.center();
    auto centred = [&](double scale) { return Rect(center.x - size.width * scale / 2, center.y - size.height * scale / 2, size.width * scale, size.height * scale); };
    switch (m_contentMode) {
    case ContentMode::ScaleToFill:
    case ContentMode::Redraw:
        return area;
    case ContentMode::ScaleAspectFit:
        return centred(std::min(area.width / size.width, area.height / size.height));
    case ContentMode::ScaleAspectFill:
        return centred(std::max(area.width / size.width, area.height / size.height));
    case ContentMode::Center:
        return centred(1);
    }
    // Reached only for a value outside the enum.
    return area;
}

void ImageView::draw(cairo_t* cr, Rect)
{
    if (!m_image || !m_image->surface())
        return;
    auto* surface = m_image->surface();
    int pixelWidth = cairo_image_surface_get_width(surface);
    int pixelHeight = cairo_image_surface_get_height(surface);
    Rect target = imageRectInArea(bounds());
    // The negated comparisons also reject NaN widths and heights.
    if (pixelWidth <= 0 || pixelHeight <= 0 || !(target.width > 0) || !(target.height > 0))
        return;
    cairo_save(cr);
    cairo_rectangle(cr, target.x, target.y, target.width, target.height);
    cairo_clip(cr);
    cairo_translate(cr, target.x, target.y);
    // Scaling by the surface's pixel count rather than by size() puts the whole surface on the
    // target, whatever its pixel density.
    cairo_scale(cr, target.width / pixelWidth, target.height / pixelHeight);
    cairo_set_source_surface(cr, surface, 0, 0);
    // Padding keeps the image's edges sharp where scaling samples past them.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    // Restoring removes the clip and transform set above.
    cairo_restore(cr);
}

}
