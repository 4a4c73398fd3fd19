/*
 * Writes the PDF files that tests use to see where a page's boxes lie. writeMarkerPdf builds one
 * content stream from markerLayout and textRows. It wraps that stream in a catalog, a page tree,
 * three standard fonts and one page object per page, all pages sharing the stream. It then appends
 * a cross-reference table from the byte offsets recorded while the objects were joined.
 * writeMarkerPdfWithCairo draws the same markers and text through cairo, flipping y, and
 * TemporaryDirectory gives tests a place for the files.
 */
#include "tests/support/MarkerPdf.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace test_support {

namespace {

namespace fs = std::filesystem;
using platform::core::Error;

constexpr const char* kErrorDomain = "MarkerPdf";

// Words for textLine to cycle through. None contains a parenthesis or backslash, so lines go into
// PDF literal strings unescaped.
constexpr const char* kWords[] = { "Lorem", "ipsum", "dolor", "sit", "amet,", "consectetur", "adipiscing", "elit,",
    "sed", "do", "eiusmod", "tempor", "incididunt", "ut", "labore", "et", "dolore", "magna", "aliqua.", "Ut", "enim",
    "ad", "minim", "veniam,", "quis", "nostrud", "exercitation", "ullamco", "laboris", "nisi", "aliquip", "ex", "ea",
    "commodo", "consequat." };

// Prints four decimals, then strips trailing zeros and a bare point. The scan stops at the point,
// so zeros before it survive: "10.0000" becomes "10", "1.2500" becomes "1.25", and "-0.0000"
// becomes "-0", which is mapped to "0".
std::string number(double v)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4f", v);
    std::string s = buffer;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s == "-0" ? "0" : s;
}

std::string boxArray(const Rect& r)
{
    // A PDF box array gives the lower-left corner, then the upper-right corner.
    return "[" + number(r.minX()) + " " + number(r.minY()) + " " + number(r.maxX()) + " " + number(r.maxY()) + "]";
}

std::string fillCommand(const Rect& r, Rgb c)
{
    // "rg" sets the fill colour and "re f" fills the rectangle given by origin and size.
    return number(c.r) + " " + number(c.g) + " " + number(c.b) + " rg " + number(r.minX()) + " " + number(r.minY()) + " "
        + number(r.width) + " " + number(r.height) + " re f\n";
}

// A line of words about `characters` long, different for every line.
std::string textLine(int line, size_t characters)
{
    std::string text;
    size_t count = std::size(kWords);
    for (size_t i = static_cast<size_t>(line) * 7; text.size() < characters; ++i) {
        if (!text.empty())
            text += ' ';
        text += kWords[i % count];
    }
    text.resize(std::min(text.size(), characters));
    return text;
}

// Text rows go between the marker rows, so they never cover a marker.
struct TextRows {
    double x { 0 };
    // Baseline of the top row; each later row lies step lower.
    double firstBaseline { 0 };
    double step { 0 };
    int count { 0 };
    size_t characters { 0 };
};

TextRows textRows(const MarkerLayout& layout, double fontSize, int requested)
{
    const Rect& b = layout.markerBox;
    double m = layout.red.height;
    TextRows rows;
    rows.x = b.minX() + fontSize;
    rows.step = fontSize * 1.25;
    // The top row sits one step below the upper marker row, and the lowest baseline is half a font
    // size above the lower marker row.
    rows.firstBaseline = b.maxY() - m - rows.step;
    double lowest = b.minY() + m + fontSize * 0.5;
    // Default page 612x792, fraction 0.2 and font size 9: m = 122.4 and step = 11.25. That gives
    // firstBaseline 658.35 and lowest 126.9, and (531.45 / 11.25) = 47.24, so 48 rows fit.
    int fit = rows.step > 0 ? static_cast<int>((rows.firstBaseline - lowest) / rows.step) + 1 : 0;
    // The clamp keeps the count at least 0 when the request is negative or the box is too small
    // for any row.
    rows.count = std::clamp(std::min(requested, fit), 0, 100000);
    // Estimates a character at 0.55 of the font size and leaves one font size of margin on each
    // side; for width 612 that is 594 / 4.95 = 120 characters.
    rows.characters = static_cast<size_t>(std::max(0.0, (b.width - 2 * fontSize) / (fontSize * 0.55)));
    return rows;
}

std::string contentStream(const MarkerPdfOptions& options)
{
    MarkerLayout layout = markerLayout(options);
    std::ostringstream s;
    // The painting order is the grey media box, the white marker box, the shapes, the text, and
    // finally the markers, so nothing covers a marker.
    s << fillCommand(options.mediaBox.standardized(), kOutsideGrey);
    s << fillCommand(layout.markerBox, kWhite);
    if (options.shapes) {
        const Rect& b = layout.markerBox;
        // The circle radius is a sixth of the shorter side. k = 0.5523 r is the usual
        // control-point offset for drawing a quarter circle as one cubic Bezier, and the four "c"
        // segments below close the circle.
        double r = std::min(b.width, b.height) / 6;
        double k = 0.5523 * r;
        double cx = b.center().x, cy = b.center().y;
        s << "0.1 0.3 0.8 RG 3 w\n";
        s << number(cx + r) << " " << number(cy) << " m\n";
        s << number(cx + r) << " " << number(cy + k) << " " << number(cx + k) << " " << number(cy + r) << " " << number(cx)
          << " " << number(cy + r) << " c\n";
        s << number(cx - k) << " " << number(cy + r) << " " << number(cx - r) << " " << number(cy + k) << " " << number(cx - r)
          << " " << number(cy) << " c\n";
        s << number(cx - r) << " " << number(cy - k) << " " << number(cx - k) << " " << number(cy - r) << " " << number(cx)
          << " " << number(cy - r) << " c\n";
        s << number(cx + k) << " " << number(cy - r) << " " << number(cx + r) << " " << number(cy - k) << " " << number(cx + r)
          << " " << number(cy) << " c S\n";
        // A red diagonal stroke across the box, then a green square of side r centred on the box.
        s << "0.8 0.2 0.2 RG 1.5 w " << number(b.minX() + r) << " " << number(b.minY() + 2 * r) << " m " << number(b.maxX() - r)
          << " " << number(b.maxY() - 2 * r) << " l S\n";
        s << fillCommand(Rect { cx - r / 2, cy - r / 2, r, r }, Rgb { 0.2, 0.6, 0.3 });
    }
    TextRows rows = textRows(layout, options.fontSize, options.textLines);
    if (rows.count > 0) {
        s << "0 0 0 rg\n";
        for (int i = 0; i < rows.count; ++i) {
            // Rows use F1, F2 and F3 in turn, matching the font resources on each page. Each row
            // has its own BT/ET, so its Td position is absolute.
            s << "BT /F" << (i % 3 + 1) << " " << number(options.fontSize) << " Tf " << number(rows.x) << " "
              << number(rows.firstBaseline - i * rows.step) << " Td (" << textLine(i, rows.characters) << ") Tj ET\n";
        }
    }
    s << fillCommand(layout.red, kRed) << fillCommand(layout.green, kGreen) << fillCommand(layout.blue, kBlue)
      << fillCommand(layout.yellow, kYellow);
    return s.str();
}

WrittenFile failure(const fs::path& path, std::string description)
{
    // Error code 1 with the path appended; the returned path stays empty.
    return { {}, Error(kErrorDomain, 1, description + ": " + path.string()) };
}

}

MarkerLayout markerLayout(const MarkerPdfOptions& options)
{
    // The marker box is taken from the marker box, else the crop box, else the media box.
    Rect b = (options.markerBox ? *options.markerBox : options.cropBox ? *options.cropBox : options.mediaBox).standardized();
    // For example, 0.2 × min(612, 792) = 122.4.
    double m = options.markerFraction * std::min(b.width, b.height);
    // The aggregate follows MarkerLayout's field order: box, red lower-left, green lower-right,
    // blue upper-left, yellow upper-right.
    return {
        b,
        { b.minX(), b.minY(), m, m },
        { b.maxX() - m, b.minY(), m, m },
        { b.minX(), b.maxY() - m, m, m },
        { b.maxX() - m, b.maxY() - m, m, m },
    };
}

Rgb displayedCorner(Corner corner, int rotation)
{
    // Corners of the upright page clockwise from the top-left: blue, yellow, green, red.
    // Turning the page clockwise by 90 moves each colour one corner on.
    constexpr Rgb clockwise[4] = { kBlue, kYellow, kGreen, kRed };
    int position = 0;
    switch (corner) {
    case Corner::TopLeft:
        position = 0;
        break;
    case Corner::TopRight:
        position = 1;
        break;
    case Corner::BottomRight:
        position = 2;
        break;
    case Corner::BottomLeft:
        position = 3;
        break;
    }
    // Turns rotation into whole clockwise quarter turns: -90 gives 3 and 450 gives 1. Values that
    // are not multiples of 90 are truncated, so 45 gives 0.
    int steps = ((rotation / 90) % 4 + 4) % 4;
    // For rotation 90, TopLeft gives (0 - 1 + 4) % 4 = 3, which is red: turning the page clockwise
    // brings the bottom-left corner to the top-left.
    return clockwise[(position - steps + 4) % 4];
}

WrittenFile writeMarkerPdf(const fs::path& path, const MarkerPdfOptions& options)
{
    // A page count of 0 or less still writes one page.
    int pages = std::max(1, options.pageCount);
    std::string content = contentStream(options);

    // These entries may be inherited from the page tree; Bleed, Trim and Art boxes always go on
    // each page.
    std::string boxEntries = "/MediaBox " + boxArray(options.mediaBox);
    if (options.cropBox)
        boxEntries += " /CropBox " + boxArray(*options.cropBox);
    if (options.rotate)
        boxEntries += " /Rotate " + std::to_string(*options.rotate);
    std::string pageOnlyEntries;
    if (options.bleedBox)
        pageOnlyEntries += " /BleedBox " + boxArray(*options.bleedBox);
    if (options.trimBox)
        pageOnlyEntries += " /TrimBox " + boxArray(*options.trimBox);
    if (options.artBox)
        pageOnlyEntries += " /ArtBox " + boxArray(*options.artBox);

    // Objects: 1 catalog, 2 page tree, 3-5 fonts, 6 content, then one per page.
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < pages; ++i)
        kids += std::to_string(7 + i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages)
        + (options.inheritFromPageTree ? " " + boxEntries : std::string()) + " >>");
    for (const char* font : { "Helvetica", "Times-Roman", "Courier" })
        objects.push_back(std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + font + " /Encoding /WinAnsiEncoding >>");
    // Length is the byte count of the content, which ends with a newline before "endstream".
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    for (int i = 0; i < pages; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R " + (options.inheritFromPageTree ? std::string() : boxEntries)
            + pageOnlyEntries + " /Resources << /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R >> >> /Contents 6 0 R >>");
    }

    // The second line holds bytes above 127, so tools treat the file as binary.
    std::string file = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Records each object's byte offset before appending it; the xref entries need these
        // offsets.
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    size_t xref = file.size();
    // The xref starts at object 0, the head of the free list, so it has one more entry than there
    // are objects. Each entry is 20 bytes: a 10-digit offset, a 5-digit generation, a type and a
    // line end.
    file += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        file += entry;
    }
    file += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref)
        + "\n%%EOF\n";

    // Binary mode keeps line ends untranslated, so the recorded offsets stay exact; trunc replaces
    // any existing file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    out.close();
    // Checking the stream after close covers failures to open, to write and to close.
    if (!out)
        return failure(path, "cannot write the PDF file");
    return { path.string(), std::nullopt };
}

WrittenFile writeMarkerPdfWithCairo(const fs::path& path, double width, double height, int textLines, double markerFraction)
{
    // Any failure here is read from the surface status after finishing.
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), width, height);
    cairo_t* cr = cairo_create(surface);
    // cairo draws y down; page coordinate y is height - y here.
    auto fill = [&](const Rect& r, Rgb c) {
        cairo_set_source_rgb(cr, c.r, c.g, c.b);
        cairo_rectangle(cr, r.minX(), height - r.maxY(), r.width, r.height);
        cairo_fill(cr);
    };
    // Options exist only so that markerLayout can be reused, with the media box as the marker box.
    MarkerPdfOptions options;
    options.mediaBox = Rect { 0, 0, width, height };
    options.markerFraction = markerFraction;
    MarkerLayout layout = markerLayout(options);
    fill(layout.markerBox, kWhite);
    // The font size is fixed at 9, the same as the MarkerPdfOptions default.
    TextRows rows = textRows(layout, 9, textLines);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 9);
    for (int i = 0; i < rows.count; ++i) {
        cairo_move_to(cr, rows.x, height - (rows.firstBaseline - i * rows.step));
        cairo_show_text(cr, textLine(i, rows.characters).c_str());
    }
    fill(layout.red, kRed);
    fill(layout.green, kGreen);
    fill(layout.blue, kBlue);
    fill(layout.yellow, kYellow);
    cairo_destroy(cr);
    // Finishing writes the file, and the status is read before the surface is destroyed.
    cairo_surface_finish(surface);
    cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        return failure(path, std::string("cairo could not write the PDF file (") + cairo_status_to_string(status) + ")");
    return { path.string(), std::nullopt };
}

TemporaryDirectory::TemporaryDirectory()
{
    std::string pattern = (fs::temp_directory_path() / "nv-test-XXXXXX").string();
    // mkdtemp fills in XXXXXX in place; on failure m_path stays empty, and path() returns that
    // empty path.
    if (char* made = mkdtemp(pattern.data()))
        m_path = made;
}

TemporaryDirectory::~TemporaryDirectory()
{
    std::error_code error;
    // The error_code overload keeps the destructor from throwing.
    if (!m_path.empty())
        fs::remove_all(m_path, error);
}

}
