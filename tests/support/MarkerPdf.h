#pragma once

// Test PDF files whose pages show where their boxes are, written byte by byte (objects,
// content stream, xref) so that every box and /Rotate is exactly what the test asks for.
//
// Page layout, in the page's own coordinates (PDF points, y up), with B the marker box
// (options.markerBox, else the crop box, else the media box) and m = markerFraction *
// min(B.width, B.height):
//   - the whole media box is filled with kOutsideGrey;
//   - B is filled with white;
//   - red    square [B.minX,     B.minX + m] x [B.minY,     B.minY + m]  (lower-left)
//   - green  square [B.maxX - m, B.maxX]     x [B.minY,     B.minY + m]  (lower-right)
//   - blue   square [B.minX,     B.minX + m] x [B.maxY - m, B.maxY]      (upper-left)
//   - yellow square [B.maxX - m, B.maxX]     x [B.maxY - m, B.maxY]      (upper-right)
//   - optionally lines of black text and a few stroked shapes inside B, between the
//     marker rows, never over a marker.
// markerLayout() gives the same rectangles to a test.
//
// The page as a viewer shows it (y down, /Rotate applied clockwise) has these colours in
// its corners: see displayedCorner().

#include "platform/core/Error.h"
#include "platform/graphics/Geometry.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

using platform::graphics::Rect;

struct Rgb {
    double r { 0 };
    double g { 0 };
    double b { 0 };
    bool operator==(const Rgb&) const = default;
};

constexpr Rgb kRed { 1, 0, 0 };
constexpr Rgb kGreen { 0, 1, 0 };
constexpr Rgb kBlue { 0, 0, 1 };
constexpr Rgb kYellow { 1, 1, 0 };
constexpr Rgb kWhite { 1, 1, 1 };
constexpr Rgb kOutsideGrey { 0.5, 0.5, 0.5 };

struct MarkerPdfOptions {
    Rect mediaBox { 0, 0, 612, 792 };
    std::optional<Rect> cropBox {};
    std::optional<Rect> bleedBox {};
    std::optional<Rect> trimBox {};
    std::optional<Rect> artBox {};
    // Written as given, so tests may use -90, 450 or 45.
    std::optional<int> rotate {};
    // The rectangle the markers mark; defaults to the crop box, else the media box.
    std::optional<Rect> markerBox {};
    double markerFraction { 0.2 };
    // Lines of text (standard fonts: Helvetica, Times-Roman, Courier in turn).
    int textLines { 0 };
    double fontSize { 9 };
    bool shapes { false };
    int pageCount { 1 };
    // Put MediaBox, CropBox and Rotate on the page tree's root for the pages to inherit.
    bool inheritFromPageTree { false };
};

struct MarkerLayout {
    Rect markerBox;
    Rect red;
    Rect green;
    Rect blue;
    Rect yellow;
};

MarkerLayout markerLayout(const MarkerPdfOptions&);

// Where a displayed corner is, as a viewer shows the page (y down).
enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };
// The marker colour in that corner of the displayed page for a /Rotate of 0, 90, 180 or
// 270 (turned clockwise). For rotation 0: top-left blue, top-right yellow, bottom-left
// red, bottom-right green.
Rgb displayedCorner(Corner, int rotation);

struct WrittenFile {
    std::string path; // empty on failure
    std::optional<platform::core::Error> error;
    explicit operator bool() const { return !error; }
};

// Writes the PDF at `path` (replacing any file there).
WrittenFile writeMarkerPdf(const std::filesystem::path&, const MarkerPdfOptions&);

// A plain page drawn through cairo's PDF surface (media box [0 0 width height], fonts
// embedded by cairo), with the same markers on the media box and `textLines` lines of text.
WrittenFile writeMarkerPdfWithCairo(const std::filesystem::path&, double width, double height, int textLines = 0,
    double markerFraction = 0.2);

// A fresh directory under the system's temporary folder, removed with its contents on
// destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

}
