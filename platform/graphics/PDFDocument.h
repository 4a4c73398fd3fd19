#pragma once

// PDF documents and pages over poppler, with the platform's page model: a page has boxes
// in its own coordinate system (PDF points, y up), and drawing a page renders its content
// in those coordinates through the context's transform.
//
// Threads: a document and its pages may be used from one thread at a time (callers
// serialise per document); different documents may be used on different threads at once.

#include "platform/core/Result.h"
#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/Geometry.h"

#include <cstdint>

#include <memory>
#include <string>

namespace platform::graphics {

class DrawingContext;
class PDFPage;

enum class PDFBox { Media, Crop, Bleed, Trim, Art };

class PDFDocument : public std::enable_shared_from_this<PDFDocument> {
public:
    static constexpr const char* errorDomain = "PDFDocument";
    // Files larger than this are refused unread: opening is meant for one page of an
    // edition, and a parse costs time in proportion to what it has to scan.
    static constexpr uint64_t maximumFileSize = uint64_t(128) << 20;

    // Opens a regular file whose first 1024 bytes hold "%PDF-" and whose last 1024 hold
    // "%%EOF", as readers accept, reading it once into memory; anything else (a folder, a
    // FIFO, a device, a link loop, an empty, truncated or foreign file, one too large) is
    // refused after at most two small reads, with the reason in the error's description;
    // the code is the system's error number where the system refused (ENOENT: missing).
    static core::Result<std::shared_ptr<PDFDocument>> open(const std::string& path);
    // The same, null on failure.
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
