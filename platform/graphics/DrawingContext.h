#pragma once

// A drawing context over a cairo context, with the platform's operations. It does not own
// the cairo context. The user space starts as the caller set it up (for a tile of a tiled
// layer: the layer's own coordinates in points, origin top left, y down, scaled to the
// tile's level and clipped to the tile).

#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/Geometry.h"

typedef struct _cairo cairo_t;

namespace platform::graphics {

class Image;
class PDFPage;

enum class InterpolationQuality { Default, None, Low, Medium, High };
enum class RenderingIntent { Default, AbsoluteColorimetric, RelativeColorimetric, Perceptual, Saturation };

class DrawingContext {
public:
    explicit DrawingContext(cairo_t*);

    // Whoever takes the cairo context may draw with it.
    cairo_t* cairo() const
    {
        m_knownTransparent = false;
        return m_cairo;
    }

    // The surface is transparent throughout and nothing has drawn yet: clearing is free
    // until something paints.
    void setKnownTransparent() { m_knownTransparent = true; }

    void saveGState();
    void restoreGState();

    // Makes the area fully transparent.
    void clearRect(const Rect&);
    void setFillColor(double r, double g, double b, double a);
    void fillRect(const Rect&);

    void translate(double dx, double dy);
    void scale(double sx, double sy);
    void clipToRect(const Rect&);
    // The given transform is applied to a point before the current one. A singular or
    // non-finite transform leaves the matrix and clips everything away until restore.
    void concatCTM(const AffineTransform&);
    AffineTransform ctm() const;
    // The clip's bounding box in user space.
    Rect clipBoundingBox() const;

    void setInterpolationQuality(InterpolationQuality q) { m_interpolation = q; }
    InterpolationQuality interpolationQuality() const { return m_interpolation; }
    void setRenderingIntent(RenderingIntent intent) { m_intent = intent; }
    RenderingIntent renderingIntent() const { return m_intent; }

    // Renders the page's content in the page's own coordinate system (PDF points, y up)
    // through the current transform; no rotation of the page is applied (see
    // PDFPage::displayTransform). The content is clipped to the crop box, as the PDF
    // standard displays a page; nothing is painted behind it.
    void drawPDFPage(const PDFPage&);
    // Draws the image scaled into the rectangle (user space), its first row along the
    // rectangle's minimum y: upright in a y-down space such as a tile's.
    void drawImage(const Image&, const Rect&);

private:
    cairo_t* m_cairo;
    mutable bool m_knownTransparent { false };
    double m_fill[4] { 0, 0, 0, 1 };
    InterpolationQuality m_interpolation { InterpolationQuality::Default };
    RenderingIntent m_intent { RenderingIntent::Default };
};

}
