/*
 * Tests PDFDocument opening and PDFPage geometry using files that writeMarkerPdf writes into a
 * per-test temporary directory. openPath yields a pointer that is null on failure; open yields a
 * result that carries an error with a domain, a description and an errno-style code. The tests
 * cover awkward file names, relative paths, refusal reasons worked out without reading the file's
 * content, pages numbered from one and keeping their document alive, box defaults and clipping,
 * rotation normalisation, the display transform, and a document that holds no file open once read.
 */
#include "tests/support/MarkerPdf.h"

#include "platform/graphics/PDFDocument.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::graphics {

// Lets gtest print a Rect in failure messages; it is declared in the Rect's namespace so
// argument-dependent lookup finds it.
void PrintTo(const Rect& r, std::ostream* os);

namespace {

using test_support::MarkerPdfOptions;
using test_support::writeMarkerPdf;

class PDFDocumentTest : public ::testing::Test {
protected:
    test_support::TemporaryDirectory directory;

    // Writes a marker PDF, opens it and returns page 1, or null if either step failed; it only
    // EXPECTs, so callers ASSERT on the page. The default name means successive calls overwrite
    // the same file.
    std::shared_ptr<PDFPage> firstPage(const MarkerPdfOptions& options, const std::string& name = "page.pdf")
    {
        auto written = writeMarkerPdf(directory / name, options);
        EXPECT_TRUE(written) << written.error->description;
        auto document = PDFDocument::openPath(written.path);
        EXPECT_TRUE(document);
        return document ? document->page(1) : nullptr;
    }
};

TEST_F(PDFDocumentTest, OpensPathsThatNeedEscapingInAFileURI)
{
    // Spaces, '#', '%', '?', ';' and non-ASCII UTF-8 bytes all need percent-encoding in a file
    // URI.
    for (const char* name : { "with space.pdf", "hash#mark.pdf", "per%25cent%.pdf", "Zeitung-\xC3\xBC\xE2\x82\xAC.pdf",
             "question?and;semi.pdf" }) {
        SCOPED_TRACE(name);
        auto written = writeMarkerPdf(directory / name, { .mediaBox = { 0, 0, 300, 400 }, .pageCount = 2 });
        ASSERT_TRUE(written);
        auto document = PDFDocument::openPath(written.path);
        ASSERT_TRUE(document);
        EXPECT_EQ(document->pageCount(), 2);
        // Page 2 is read as well, so the file was parsed beyond its first page.
        EXPECT_EQ(document->page(2)->boxRect(PDFBox::Media), Rect(0, 0, 300, 400));
    }
}

TEST_F(PDFDocumentTest, RelativePathsOpenFromTheCurrentDirectory)
{
    auto written = writeMarkerPdf(directory / "relative.pdf", {});
    auto previous = std::filesystem::current_path();
    // This changes the whole process's current directory; it is restored before any assertion so a
    // failure cannot leave it changed for later tests.
    std::filesystem::current_path(directory.path());
    auto document = PDFDocument::openPath("relative.pdf");
    std::filesystem::current_path(previous);
    EXPECT_TRUE(document);
}

TEST_F(PDFDocumentTest, RefusesWhatIsNotAReadablePDFFile)
{
    // Each temporary stream closes at the end of its statement, so the file is complete before it
    // is opened.
    std::ofstream(directory / "text.pdf") << "just some text, not a PDF\n";
    std::ofstream(directory / "empty.pdf");
    auto whole = writeMarkerPdf(directory / "whole.pdf", {});
    std::ifstream in(whole.path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the first 60 bytes of a valid PDF.
    std::ofstream(directory / "cut.pdf", std::ios::binary) << bytes.substr(0, 60);

    for (std::string path : { std::string(), (directory / "missing.pdf").string(), directory.path().string(),
             (directory / "text.pdf").string(), (directory / "empty.pdf").string(), (directory / "cut.pdf").string() }) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(PDFDocument::openPath(path));
    }
}

TEST_F(PDFDocumentTest, PagesAreNumberedFromOne)
{
    auto written = writeMarkerPdf(directory / "three.pdf", { .pageCount = 3 });
    auto document = PDFDocument::openPath(written.path);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->pageCount(), 3);
    // 0, one past the last page and negative numbers all give null.
    EXPECT_FALSE(document->page(0));
    EXPECT_FALSE(document->page(4));
    EXPECT_FALSE(document->page(-1));
    EXPECT_TRUE(document->page(3));
    // A page keeps its document alive.
    auto page = document->page(1);
    // Drops the last reference the test holds to the document; the page must still answer.
    document.reset();
    EXPECT_EQ(page->boxRect(PDFBox::Media), Rect(0, 0, 612, 792));
}

// One row per page setup, with the expected rectangle (x, y, width, height) for each of the five
// boxes.
struct BoxCase {
    const char* name;
    MarkerPdfOptions options;
    Rect media, crop, bleed, trim, art;
};

TEST_F(PDFDocumentTest, BoxesInThePagesOwnCoordinatesWithTheirDefaults)
{
    // Crop defaults to media, and bleed, trim and art default to crop; every box is clipped to the
    // media box. In the sticking-out case, crop y -50..450 clips to 0..450, giving {100, 0, 400,
    // 450}, and trim 550..750 x 700..900 clips to {550, 700, 50, 100}. Reversed corners are
    // normalised: crop x 500 - 400 = 100 to 500 and y 700 - 600 = 100 to 700 give {100, 100, 400,
    // 600}.
    const BoxCase cases[] = {
        { "media only", { .mediaBox = { 0, 0, 600, 800 } }, { 0, 0, 600, 800 }, { 0, 0, 600, 800 }, { 0, 0, 600, 800 },
            { 0, 0, 600, 800 }, { 0, 0, 600, 800 } },
        { "offset media, crop inside", { .mediaBox = { -100, 50, 700, 900 }, .cropBox = Rect { -80, 70, 500, 600 } },
            { -100, 50, 700, 900 }, { -80, 70, 500, 600 }, { -80, 70, 500, 600 }, { -80, 70, 500, 600 },
            { -80, 70, 500, 600 } },
        { "all boxes",
            { .mediaBox = { 0, 0, 700, 900 }, .cropBox = Rect { 10, 10, 680, 880 }, .bleedBox = Rect { 20, 20, 660, 860 },
                .trimBox = Rect { 30, 30, 640, 840 }, .artBox = Rect { 40, 40, 620, 820 } },
            { 0, 0, 700, 900 }, { 10, 10, 680, 880 }, { 20, 20, 660, 860 }, { 30, 30, 640, 840 }, { 40, 40, 620, 820 } },
        { "crop and trim stick out of the media box",
            { .mediaBox = { 0, 0, 600, 800 }, .cropBox = Rect { 100, -50, 400, 500 }, .trimBox = Rect { 550, 700, 200, 200 } },
            { 0, 0, 600, 800 }, { 100, 0, 400, 450 }, { 100, 0, 400, 450 }, { 550, 700, 50, 100 }, { 100, 0, 400, 450 } },
        { "corners written in reverse", { .mediaBox = { 600, 800, -600, -800 }, .cropBox = Rect { 500, 700, -400, -600 } },
            { 0, 0, 600, 800 }, { 100, 100, 400, 600 }, { 100, 100, 400, 600 }, { 100, 100, 400, 600 },
            { 100, 100, 400, 600 } },
        { "inherited from the page tree",
            { .mediaBox = { 0, 0, 500, 500 }, .cropBox = Rect { 50, 50, 300, 300 }, .inheritFromPageTree = true },
            { 0, 0, 500, 500 }, { 50, 50, 300, 300 }, { 50, 50, 300, 300 }, { 50, 50, 300, 300 }, { 50, 50, 300, 300 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = firstPage(c.options);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->boxRect(PDFBox::Media), c.media);
        EXPECT_EQ(page->boxRect(PDFBox::Crop), c.crop);
        EXPECT_EQ(page->boxRect(PDFBox::Bleed), c.bleed);
        EXPECT_EQ(page->boxRect(PDFBox::Trim), c.trim);
        EXPECT_EQ(page->boxRect(PDFBox::Art), c.art);
    }
}

TEST_F(PDFDocumentTest, RotationIsNormalised)
{
    // A missing /Rotate gives 0; values wrap modulo 360, so -90 gives 270 and 450 gives 90; 45,
    // not a multiple of 90, gives 0.
    const std::pair<std::optional<int>, int> cases[] = {
        { std::nullopt, 0 }, { 0, 0 }, { 90, 90 }, { 180, 180 }, { 270, 270 }, { -90, 270 }, { 450, 90 }, { 720, 0 },
        { 45, 0 },
    };
    for (auto [rotate, expected] : cases) {
        SCOPED_TRACE(rotate.value_or(-1));
        auto page = firstPage({ .mediaBox = { 0, 0, 200, 300 }, .rotate = rotate });
        ASSERT_TRUE(page);
        EXPECT_EQ(page->rotation(), expected);
    }
    // /Rotate set on the page-tree node rather than on the page.
    auto inherited = firstPage({ .rotate = 90, .inheritFromPageTree = true });
    EXPECT_EQ(inherited->rotation(), 90);
}

TEST_F(PDFDocumentTest, DisplayTransformTurnsTheBoxClockwiseOntoTheDisplayedBox)
{
    // Spans x 30..230 and y 40..140.
    const Rect crop { 30, 40, 200, 100 };
    struct Case {
        int rotate;
        Rect displayed;
        // Where the box's lower-left and upper-left corners land (y up).
        Point lowerLeft;
        Point upperLeft;
    };
    // The displayed box keeps the origin (30, 40) and swaps width and height for 90 and 270. At 90
    // the lower-left corner (30, 40) lands at (30, 240), the top-left of the displayed box with y
    // up, and the upper-left goes to its top-right: a clockwise quarter turn.
    const Case cases[] = {
        { 0, { 30, 40, 200, 100 }, { 30, 40 }, { 30, 140 } },
        { 90, { 30, 40, 100, 200 }, { 30, 240 }, { 130, 240 } },
        { 180, { 30, 40, 200, 100 }, { 230, 140 }, { 230, 40 } },
        { 270, { 30, 40, 100, 200 }, { 130, 40 }, { 30, 40 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotate);
        auto page = firstPage({ .mediaBox = { 0, 0, 400, 400 }, .cropBox = crop, .rotate = c.rotate });
        ASSERT_TRUE(page);
        EXPECT_EQ(page->displayBoxRect(PDFBox::Crop), c.displayed);
        auto t = page->displayTransform(PDFBox::Crop);
        // The whole crop box must map exactly onto the displayed box.
        EXPECT_EQ(t.apply(crop), c.displayed);
        EXPECT_EQ(t.apply(Point { crop.minX(), crop.minY() }), c.lowerLeft);
        EXPECT_EQ(t.apply(Point { crop.minX(), crop.maxY() }), c.upperLeft);
    }
}


std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A sparse file of `size` bytes that starts with `head` and ends with `end`.
void writeSparse(const std::filesystem::path& path, uint64_t size, const std::string& head, const std::string& end = {})
{
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
    ASSERT_EQ(::pwrite(fd, end.data(), end.size(), off_t(size - end.size())), ssize_t(end.size()));
    ::close(fd);
}

TEST_F(PDFDocumentTest, WhatCannotBeOpenedSaysWhyWithoutReadingIt)
{
    // The valid bytes are reused to build the cut, late and too-late files.
    auto valid = readAll(writeMarkerPdf(directory / "valid.pdf", {}).path);
    std::filesystem::create_directory(directory / "folder");
    ASSERT_EQ(::mkfifo((directory / "fifo.pdf").c_str(), 0600), 0);
    // a.pdf and b.pdf point at each other, so resolving either fails with ELOOP.
    std::filesystem::create_symlink(directory / "b.pdf", directory / "a.pdf");
    std::filesystem::create_symlink(directory / "a.pdf", directory / "b.pdf");
    std::ofstream(directory / "empty.pdf");
    std::ofstream(directory / "text.pdf") << "just some text, not a PDF\n";
    // Dropping the last 200 bytes removes the end marker.
    std::ofstream(directory / "cut.pdf", std::ios::binary) << valid.substr(0, valid.size() - 200);
    // The header may follow up to 1024 bytes of something else, as readers accept; not more.
    std::ofstream(directory / "late.pdf", std::ios::binary) << std::string(1019, ' ') + valid;
    std::ofstream(directory / "too-late.pdf", std::ios::binary) << std::string(1020, ' ') + valid;
    // zeros.pdf is as large as huge.pdf yet expects the header reason, so the header is checked
    // before the size.
    writeSparse(directory / "zeros.pdf", uint64_t(4) << 30, "");
    writeSparse(directory / "huge.pdf", uint64_t(4) << 30, "%PDF-1.4\n", "\n%%EOF\n");

    struct Case {
        std::string path;
        std::string reason; // empty: opens
        // errno for operating-system failures, 0 for the file checks.
        int64_t code;
    } cases[] = {
        { "", "empty path", 0 },
        { (directory / "missing.pdf").string(), "No such file or directory", ENOENT },
        { (directory / "folder").string(), "a folder, not a file", 0 },
        { (directory / "fifo.pdf").string(), "not a regular file", 0 },
        { "/dev/zero", "not a regular file", 0 },
        { (directory / "a.pdf").string(), "Too many levels of symbolic links", ELOOP },
        { (directory / "empty.pdf").string(), "empty file", 0 },
        { (directory / "text.pdf").string(), "not a PDF file: no \"%PDF-\" in its first 1024 bytes", 0 },
        { (directory / "cut.pdf").string(), "truncated PDF file: no \"%%EOF\" in its last 1024 bytes", 0 },
        { (directory / "too-late.pdf").string(), "not a PDF file: no \"%PDF-\" in its first 1024 bytes", 0 },
        { (directory / "zeros.pdf").string(), "not a PDF file: no \"%PDF-\" in its first 1024 bytes", 0 },
        { (directory / "huge.pdf").string(), "larger than 128 MiB", 0 },
        { (directory / "late.pdf").string(), "", 0 },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Both sparse files are 4 GiB; the refusals must come without reading them through.
        auto document = PDFDocument::open(c.path);
        if (c.reason.empty()) {
            ASSERT_TRUE(document) << document.error().description;
            EXPECT_EQ(document.value()->pageCount(), 1);
            continue;
        }
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error().domain, PDFDocument::errorDomain);
        EXPECT_EQ(document.error().description, c.reason);
        EXPECT_EQ(document.error().code, c.code);
        // openPath must refuse the same inputs, only without a reason.
        EXPECT_FALSE(PDFDocument::openPath(c.path));
    }
}

// Files in `directory` that this process has open.
std::vector<std::string> openFilesIn(const std::filesystem::path& directory)
{
    std::vector<std::string> found;
    std::error_code error;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        auto target = std::filesystem::read_symlink(entry.path(), error);
        // The target path is matched by prefix against the directory's path.
        if (!error && target.string().starts_with(directory.string()))
            found.push_back(target.string());
    }
    return found;
}

TEST_F(PDFDocumentTest, AnOpenDocumentHoldsNoFileOpenAndOutlivesItsFile)
{
    auto written = writeMarkerPdf(directory / "page.pdf", { .mediaBox = { 0, 0, 300, 400 }, .pageCount = 2 });
    auto document = PDFDocument::open(written.path);
    ASSERT_TRUE(document);
    // Opening read what it needed and left no descriptor in the directory.
    EXPECT_TRUE(openFilesIn(directory.path()).empty());
    // Replaced in place by another file: the document keeps what it read.
    std::ofstream(written.path, std::ios::binary | std::ios::trunc) << "gone";
    auto page = document.value()->page(2);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->boxRect(PDFBox::Media), Rect(0, 0, 300, 400));
}

}
}
