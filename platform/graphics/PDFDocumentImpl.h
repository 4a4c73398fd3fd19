#pragma once

// The poppler objects behind PDFDocument and PDFPage; shared by the drawing context.

#include "platform/graphics/PDFDocument.h"

#include <array>
#include <memory>

typedef struct _GBytes GBytes;
typedef struct _PopplerDocument PopplerDocument;
typedef struct _PopplerPage PopplerPage;
typedef struct _cairo cairo_t;

namespace poppler {
class document;
}

namespace platform::graphics {

struct PDFDocument::Impl {
    // poppler-glib draws into cairo; poppler-cpp reads the page boxes that poppler-glib
    // does not expose. Both read the same bytes, read from the file once.
    GBytes* bytes { nullptr };
    PopplerDocument* document { nullptr };
    std::unique_ptr<poppler::document> boxes;

    ~Impl();
};

struct PDFPage::Impl {
    std::shared_ptr<PDFDocument> document; // keeps the poppler objects alive
    PopplerPage* page { nullptr };
    std::array<Rect, 5> boxes; // indexed by PDFBox, already defaulted and clamped
    int rotation { 0 };
    // The crop box poppler renders against. It equals the crop box above except where
    // poppler's own clamping differs from the PDF rule (a crop box wider or taller than the
    // media box): poppler then widens it to the media box in that direction.
    Rect renderBox;

    ~Impl();
    // Maps page space to the space poppler_page_render draws in.
    AffineTransform popplerRenderTransform() const;
    // Renders the page so that page space goes through the context's current transform.
    void render(cairo_t*) const;
};

}
