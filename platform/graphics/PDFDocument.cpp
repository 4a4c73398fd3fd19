#include "platform/graphics/PDFDocument.h"

#include "platform/graphics/PDFDocumentImpl.h"

#include <cairo.h>
#include <glib.h>
#include <poppler.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::graphics {

namespace {

constexpr size_t boxIndex(PDFBox box) { return static_cast<size_t>(box); }

Rect toRect(const poppler::rectf& r)
{
    return Rect { r.x(), r.y(), r.width(), r.height() }.standardized();
}

int normalisedRotation(poppler::page::orientation_enum orientation)
{
    switch (orientation) {
    case poppler::page::landscape:
        return 90;
    case poppler::page::upside_down:
        return 180;
    case poppler::page::seascape:
        return 270;
    case poppler::page::portrait:
        break;
    }
    return 0;
}

// The PDF rules for effective boxes: every box is clipped to the media box; a missing or
// degenerate crop box is the media box, and a missing or degenerate bleed, trim or art box
// is the crop box. poppler applies the same defaults; this guards the corner cases.
std::array<Rect, 5> effectiveBoxes(const poppler::page& page)
{
    std::array<Rect, 5> boxes;
    Rect media = toRect(page.page_rect(poppler::media_box));
    boxes[boxIndex(PDFBox::Media)] = media;
    Rect crop = toRect(page.page_rect(poppler::crop_box)).intersection(media);
    if (crop.isNull())
        crop = media;
    boxes[boxIndex(PDFBox::Crop)] = crop;
    auto other = [&](poppler::page_box_enum which) {
        Rect r = toRect(page.page_rect(which)).intersection(media);
        return r.isNull() ? crop : r;
    };
    boxes[boxIndex(PDFBox::Bleed)] = other(poppler::bleed_box);
    boxes[boxIndex(PDFBox::Trim)] = other(poppler::trim_box);
    boxes[boxIndex(PDFBox::Art)] = other(poppler::art_box);
    return boxes;
}

// How far from each end of the file readers look for the header and the end marker.
constexpr size_t markerWindow = 1024;

core::Error openError(std::string reason, int code = 0)
{
    return core::Error(PDFDocument::errorDomain, code, std::move(reason));
}

core::Error systemError(int code) { return openError(std::strerror(code), code); }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) { }
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads up to `length` bytes at `offset`; fewer only at the end of the file.
core::Result<size_t> readInto(int fd, uint64_t offset, char* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, buffer + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return systemError(errno);
        if (n == 0)
            break;
        done += size_t(n);
    }
    return done;
}

core::Result<std::string> readAt(int fd, uint64_t offset, size_t length)
{
    std::string bytes(length, '\0');
    auto read = readInto(fd, offset, bytes.data(), length);
    if (!read)
        return read.error();
    bytes.resize(*read);
    return bytes;
}

void freeBytes(gpointer data) { g_free(data); }

}

namespace {

// poppler's C++ interface tears its global settings down with the last document it holds.
// Documents are released on other threads too, and one released while the process exits
// met poppler's own statics already destroyed; a small document held for the life of the
// process keeps those settings up until the very end.
void keepPopplerSetUp()
{
    static const char tinyPdf[] = "%PDF-1.4\n"
                                  "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
                                  "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                                  "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 1 1]>>endobj\n"
                                  "trailer<</Root 1 0 R>>\n%%EOF\n";
    [[maybe_unused]] static poppler::document* const kept = poppler::document::load_from_raw_data(tinyPdf, int(sizeof tinyPdf - 1));
}

}

PDFDocument::Impl::~Impl()
{
    // Both front ends read the bytes: they go first.
    if (document)
        g_object_unref(document);
    boxes.reset();
    if (bytes)
        g_bytes_unref(bytes);
}

PDFDocument::PDFDocument(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }

PDFDocument::~PDFDocument() = default;

std::shared_ptr<PDFDocument> PDFDocument::openPath(const std::string& path)
{
    auto document = open(path);
    return document ? std::move(document).value() : nullptr;
}

core::Result<std::shared_ptr<PDFDocument>> PDFDocument::open(const std::string& path)
{
    if (path.empty())
        return openError("empty path");
    if (path.find('\0') != std::string::npos)
        return openError("path holds a NUL byte");

    // Not blocking: opening a FIFO for reading would otherwise wait for a writer.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0)
        return systemError(errno);
    struct stat info { };
    if (::fstat(file.get(), &info) != 0)
        return systemError(errno);
    if (S_ISDIR(info.st_mode))
        return openError("a folder, not a file");
    if (!S_ISREG(info.st_mode))
        return openError("not a regular file");
    uint64_t size = uint64_t(info.st_size);
    if (size == 0)
        return openError("empty file");

    auto head = readAt(file.get(), 0, markerWindow);
    if (!head)
        return head.error();
    if (head->find("%PDF-") == std::string::npos)
        return openError("not a PDF file: no \"%PDF-\" in its first 1024 bytes");
    if (size > maximumFileSize)
        return openError("larger than " + std::to_string(maximumFileSize >> 20) + " MiB");
    uint64_t tailStart = size > markerWindow ? size - markerWindow : 0;
    auto tail = readAt(file.get(), tailStart, size_t(size - tailStart));
    if (!tail)
        return tail.error();
    if (tail->find("%%EOF") == std::string::npos)
        return openError("truncated PDF file: no \"%%EOF\" in its last 1024 bytes");

    auto impl = std::make_unique<Impl>();
    auto* data = static_cast<char*>(g_malloc(size));
    impl->bytes = g_bytes_new_with_free_func(data, size, freeBytes, data);
    auto read = readInto(file.get(), 0, data, size_t(size));
    if (!read)
        return read.error();
    if (*read != size)
        return openError("the file changed while it was read");

    GError* gerror = nullptr;
    impl->document = poppler_document_new_from_bytes(impl->bytes, nullptr, &gerror);
    if (!impl->document) {
        std::string reason = gerror && gerror->message ? gerror->message : "unreadable PDF file";
        g_clear_error(&gerror);
        return openError(reason);
    }
    keepPopplerSetUp();
    gsize length = 0;
    auto* bytes = static_cast<const char*>(g_bytes_get_data(impl->bytes, &length));
    impl->boxes.reset(poppler::document::load_from_raw_data(bytes, int(length)));
    if (!impl->boxes)
        return openError("unreadable PDF file");
    if (impl->boxes->is_locked())
        return openError("encrypted PDF file");
    if (impl->boxes->pages() != poppler_document_get_n_pages(impl->document))
        return openError("unreadable PDF file: its page count is not clear");
    return std::make_shared<PDFDocument>(std::move(impl));
}

int PDFDocument::pageCount() const
{
    return poppler_document_get_n_pages(m_impl->document);
}

std::shared_ptr<PDFPage> PDFDocument::page(int number)
{
    if (number < 1 || number > pageCount())
        return nullptr;
    std::unique_ptr<poppler::page> boxPage(m_impl->boxes->create_page(number - 1));
    PopplerPage* popplerPage = poppler_document_get_page(m_impl->document, number - 1);
    if (!boxPage || !popplerPage) {
        if (popplerPage)
            g_object_unref(popplerPage);
        return nullptr;
    }
    auto impl = std::make_unique<PDFPage::Impl>();
    impl->document = shared_from_this();
    impl->page = popplerPage;
    impl->boxes = effectiveBoxes(*boxPage);
    impl->rotation = normalisedRotation(boxPage->orientation());
    PopplerRectangle crop;
    poppler_page_get_crop_box(popplerPage, &crop);
    impl->renderBox = Rect { crop.x1, crop.y1, crop.x2 - crop.x1, crop.y2 - crop.y1 }.standardized();
    return std::make_shared<PDFPage>(std::move(impl));
}

PDFPage::Impl::~Impl()
{
    if (page)
        g_object_unref(page);
}

AffineTransform PDFPage::Impl::popplerRenderTransform() const
{
    // poppler_page_render applies /Rotate and puts the top-left corner of the crop box,
    // as displayed, at the origin, y down, one unit per point.
    double x1 = renderBox.minX(), y1 = renderBox.minY(), x2 = renderBox.maxX(), y2 = renderBox.maxY();
    switch (rotation) {
    case 90:
        return { 0, 1, 1, 0, -y1, -x1 };
    case 180:
        return { -1, 0, 0, 1, x2, -y1 };
    case 270:
        return { 0, -1, -1, 0, y2, x2 };
    default:
        return { 1, 0, 0, -1, -x1, y2 };
    }
}

void PDFPage::Impl::render(cairo_t* cairo) const
{
    AffineTransform toPage = popplerRenderTransform().inverted();
    cairo_matrix_t matrix { toPage.a, toPage.b, toPage.c, toPage.d, toPage.tx, toPage.ty };
    cairo_save(cairo);
    cairo_transform(cairo, &matrix);
    poppler_page_render(page, cairo);
    cairo_restore(cairo);
}

PDFPage::PDFPage(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) { }

PDFPage::~PDFPage() = default;

Rect PDFPage::boxRect(PDFBox box) const
{
    return m_impl->boxes[boxIndex(box)];
}

int PDFPage::rotation() const
{
    return m_impl->rotation;
}

Rect PDFPage::displayBoxRect(PDFBox box) const
{
    Rect r = boxRect(box);
    if (m_impl->rotation == 90 || m_impl->rotation == 270)
        return { r.x, r.y, r.height, r.width };
    return r;
}

AffineTransform PDFPage::displayTransform(PDFBox box) const
{
    // With u, v relative to the box's lower-left corner and w, h its size, turning
    // clockwise (y up) maps (u, v) to (v, w - u) for 90, (w - u, h - v) for 180 and
    // (h - v, u) for 270; then the box's origin is added back.
    Rect r = boxRect(box);
    double bx = r.x, by = r.y, w = r.width, h = r.height;
    switch (m_impl->rotation) {
    case 90:
        return { 0, -1, 1, 0, bx - by, by + w + bx };
    case 180:
        return { -1, 0, 0, -1, bx + w + bx, by + h + by };
    case 270:
        return { 0, 1, -1, 0, bx + h + by, by - bx };
    default:
        return AffineTransform::identity();
    }
}

}
