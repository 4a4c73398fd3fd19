#pragma once

// PDF documents and pages over poppler, with the platform's page model: a page has boxes
// in its own coordinate system (PDF points, y up), and drawing a page renders its content
// in those coordinates through the context's transform.
//
// Threads: a document and its pages may be used from one thread at a time (callers
// serialise per document); different documents may be used on different threads at once.

#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/Geometry.h"

#include <memory>
#include <string>

namespace platform::graphics {

class DrawingContext;
class PDFPage;

enum class PDFBox { Media, Crop, Bleed, Trim, Art };

class PDFDocument : public std::enable_shared_from_this<PDFDocument> {
public:
    // Null when the path is empty, the file is missing or it is not a PDF file.
    static std::shared_ptr<PDFDocument> openPath(const std::string& path);
    ~PDFDocument();

    int pageCount() const;
    // 1-based; null out of range.
    std::shared_ptr<PDFPage> page(int number);

    struct Impl;
    explicit PDFDocument(std::unique_ptr<Impl>);

private:
    std::unique_ptr<Impl> m_impl;
};

class PDFPage {
public:
    ~PDFPage();

    // The box in the page's own coordinates. Bleed, trim and art default to the crop
    // box, which defaults to the media box.
    Rect boxRect(PDFBox) const;
    // The page's /Rotate, normalised to 0, 90, 180 or 270.
    int rotation() const;

    // For callers that honour /Rotate. The box as a viewer shows it: same origin as
    // boxRect, width and height swapped for 90 and 270.
    Rect displayBoxRect(PDFBox) const;
    // Maps page coordinates to display coordinates (y up): the page turned clockwise by
    // rotation() and the box placed on displayBoxRect. Fit displayBoxRect, concatenate
    // this, then draw the page, and it appears as every viewer shows it.
    AffineTransform displayTransform(PDFBox) const;

    struct Impl;
    explicit PDFPage(std::unique_ptr<Impl>);
    Impl& impl() const { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

}
