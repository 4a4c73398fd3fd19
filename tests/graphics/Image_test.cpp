/*
 * Tests Image decoding from file paths and from in-memory bytes, against fixtures made at run time
 * in a per-test temporary directory: a PNG drawn with cairo, a JPEG saved through gdk-pixbuf, and
 * PNG byte streams built by hand with valid chunk checksums. Each test writes its fixture first,
 * then checks what Image::fromFile and Image::fromData return. The checks cover pixel layout in
 * premultiplied ARGB32, scale dividing the point size, and a null result for broken, truncated,
 * oversized or unreadable input.
 */
#include "tests/support/MarkerPdf.h"
#include "Pixels.h"

#include "platform/graphics/Image.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

namespace platform::graphics {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Binary mode writes the bytes unchanged, creating or truncating the file at `path`.
void writeFile(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Bitwise CRC-32 as PNG chunks carry it: the register starts at all ones, each byte is shifted
// through eight times, and the result is inverted.
uint32_t crc32(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xffffffff;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
    }
    return ~crc;
}

// Most significant byte first, as PNG stores lengths and sizes: 20000 (0x4E20) becomes 00 00 4E
// 20.
void appendBigEndian(Bytes& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// A PNG whose header claims the given size, followed by an IDAT of junk: no decoder can
// get past the header, so a refusal must come from the size alone.
Bytes pngWithHeaderOnly(uint32_t width, uint32_t height)
{
    // The eight-byte PNG signature; chunks follow it.
    Bytes png { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    // Appends one chunk as length, type, data, then the checksum.
    auto chunk = [&](const char* type, const Bytes& data) {
        appendBigEndian(png, static_cast<uint32_t>(data.size()));
        // Recorded after the length is written, because the checksum covers only the type and the
        // data.
        size_t start = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        appendBigEndian(png, crc32(png.data() + start, png.size() - start));
    };
    Bytes header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    // The five IHDR bytes after width and height stay fixed, so only the claimed size varies
    // between cases.
    header.insert(header.end(), { 8, 6, 0, 0, 0 });
    chunk("IHDR", header);
    // Repeated bytes do not form a valid compressed stream, so decoding fails as soon as it gets
    // past the header.
    chunk("IDAT", Bytes(64, 0x5a));
    return png;
}

class ImageTest : public ::testing::Test {
protected:
    // A fresh directory for each test; every fixture file lives in it.
    test_support::TemporaryDirectory directory;

    // 4 x 2 pixels: opaque red, opaque green, half-transparent blue, transparent; then a
    // white row.
    std::filesystem::path writePng()
    {
        auto path = directory / "fixture.png";
        graphics_test::Canvas canvas(4, 2);
        // SOURCE makes each fill replace the pixel's alpha and colour instead of blending with
        // what the canvas already holds, so the transparent pixels stay transparent.
        cairo_set_operator(canvas.cairo, CAIRO_OPERATOR_SOURCE);
        auto put = [&](int x, int y, double r, double g, double b, double a) {
            cairo_set_source_rgba(canvas.cairo, r, g, b, a);
            cairo_rectangle(canvas.cairo, x, y, 1, 1);
            cairo_fill(canvas.cairo);
        };
        put(0, 0, 1, 0, 0, 1);
        put(1, 0, 0, 1, 0, 1);
        put(2, 0, 0, 0, 1, 0.5);
        put(3, 0, 0, 0, 0, 0);
        for (int x = 0; x < 4; ++x)
            put(x, 1, 1, 1, 1, 1);
        // EXPECT rather than ASSERT because the function returns a value; a failed write is still
        // reported.
        EXPECT_EQ(cairo_surface_write_to_png(canvas.surface, path.c_str()), CAIRO_STATUS_SUCCESS);
        return path;
    }

    // 48 x 32 pixels, the left half red and the right half blue.
    std::filesystem::path writeJpeg()
    {
        auto path = directory / "fixture.jpg";
        // No alpha channel at 8 bits per sample gives 3 bytes per pixel, which is why column x
        // starts at x * 3.
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 48, 32);
        guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        // A row may be padded beyond 48 * 3 = 144 bytes, so rows are addressed by the stride and
        // not by the width.
        int stride = gdk_pixbuf_get_rowstride(pixbuf);
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 48; ++x) {
                guchar* p = pixels + y * stride + x * 3;
                // Columns 0 to 23 are red and 24 to 47 are blue; the tests sample columns 4 and
                // 44, away from the seam that compression blurs.
                p[0] = x < 24 ? 255 : 0;
                p[1] = 0;
                p[2] = x < 24 ? 0 : 255;
            }
        }
        GError* error = nullptr;
        EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "jpeg", &error, "quality", "95", nullptr));
        g_clear_error(&error);
        g_object_unref(pixbuf);
        return path;
    }
};

TEST_F(ImageTest, PngDecodesToPremultipliedPixels)
{
    auto image = Image::fromFile(writePng());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 4);
    EXPECT_EQ(image->pixelHeight(), 2);
    EXPECT_EQ(image->size(), (Size { 4, 2 }));
    ASSERT_EQ(cairo_image_surface_get_format(image->surface()), CAIRO_FORMAT_ARGB32);
    // In cairo's ARGB32 each pixel is a native 32-bit word with alpha in the top byte, so
    // 0xffff0000 is opaque red.
    auto* row = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(image->surface()));
    EXPECT_EQ(row[0], 0xffff0000u);
    EXPECT_EQ(row[1], 0xff00ff00u);
    // Half-transparent blue keeps its colour premultiplied: alpha 128, blue 128.
    EXPECT_NEAR(row[2] >> 24, 128, 1);
    EXPECT_NEAR(row[2] & 0xff, 128, 1);
    // Neither red nor green leaks into the premultiplied blue pixel.
    EXPECT_EQ(row[2] & 0x00ffff00u, 0u);
    // Full transparency premultiplies every channel to zero.
    EXPECT_EQ(row[3], 0u);
    // Column 2 of the second row, which is white with zero tolerance.
    EXPECT_TRUE(graphics_test::isColor(graphics_test::pixelAt(image->surface(), 2, 1), test_support::kWhite, 0));
}

TEST_F(ImageTest, JpegDecodesFromFileAndMemory)
{
    auto path = writeJpeg();
    auto fromFile = Image::fromFile(path);
    // The same bytes go through both entry points, and each must produce the same picture.
    auto fromData = Image::fromData(readFile(path));
    for (const auto& image : { fromFile, fromData }) {
        ASSERT_TRUE(image);
        EXPECT_EQ(image->pixelWidth(), 48);
        EXPECT_EQ(image->pixelHeight(), 32);
        EXPECT_TRUE(graphics_test::isColor(graphics_test::pixelAt(image->surface(), 4, 16), test_support::kRed, 12));
        EXPECT_TRUE(graphics_test::isColor(graphics_test::pixelAt(image->surface(), 44, 16), test_support::kBlue, 12));
    }
}

TEST_F(ImageTest, ScaleDividesThePointSize)
{
    auto path = writeJpeg();
    // Scale 2 turns 48 x 32 pixels into 24 x 16 points, while the pixel size stays the same.
    auto image = Image::fromFile(path, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), (Size { 24, 16 }));
    EXPECT_EQ(image->scale(), 2);
    // Scale 3 gives 16 x 10.666… points; the height is not rounded.
    EXPECT_EQ(Image::fromFile(path, 3)->size(), (Size { 16, 32.0 / 3 }));
    for (double bad : { 0.0, -1.0, double(NAN), double(INFINITY) }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Image::fromFile(path, bad));
        EXPECT_FALSE(Image::fromData(readFile(path), bad));
    }
}

TEST_F(ImageTest, UnreadableOrBrokenInputGivesNull)
{
    Bytes png = readFile(writePng());
    Bytes jpeg = readFile(writeJpeg());
    // Deterministic bytes, so a failure reproduces on every run.
    Bytes garbage(4096);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 7919 % 251);
    // The signature (8 bytes) plus the IHDR chunk (4 + 4 + 13 + 4 = 25) take 33 bytes, so 40 keeps
    // the whole header and only a few bytes beyond it.
    Bytes pngPrefix(png.begin(), png.begin() + 40);
    Bytes jpegHeaderOnly(jpeg.begin(), jpeg.begin() + 16);
    Bytes jpegSignatureThenGarbage { 0xff, 0xd8, 0xff };
    jpegSignatureThenGarbage.insert(jpegSignatureThenGarbage.end(), garbage.begin(), garbage.end());

    // The 20-byte cut ends 4 bytes into the IHDR data, inside the width field.
    const std::pair<const char*, Bytes> cases[] = {
        { "garbage", garbage },
        { "empty", {} },
        { "png cut inside the header", Bytes(png.begin(), png.begin() + 20) },
        { "png cut before its pixels", pngPrefix },
        { "jpeg headers only", jpegHeaderOnly },
        { "jpeg signature then garbage", jpegSignatureThenGarbage },
        { "png header with junk pixel data", pngWithHeaderOnly(3, 3) },
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Image::fromData(bytes));
        // Every case overwrites the same file and tries it again through fromFile.
        auto path = directory / "broken";
        writeFile(path, bytes);
        EXPECT_FALSE(Image::fromFile(path));
    }
    EXPECT_FALSE(Image::fromFile((directory / "missing.png").string()));
    EXPECT_FALSE(Image::fromFile(directory.path().string()));
    EXPECT_FALSE(Image::fromFile(""));
    // A FIFO with no writer would block a plain open for ever.
    auto fifo = (directory / "fifo.png").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(Image::fromFile(fifo));
}

// Decoders fill what a cut-off file lacks (libjpeg pads with grey, libpng accepts some
// broken data); an image counts only when every row was decoded. A file cut just before
// its end may still have every row (only checksums and the end marker are missing).
TEST_F(ImageTest, TruncatedImagesGiveNullUnlessEveryRowArrived)
{
    Bytes jpeg = readFile(writeJpeg());
    Bytes png = readFile(writePng());
    for (const Bytes* bytes : { &jpeg, &png }) {
        auto cut = [&](size_t length) { return Bytes(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(length)); };
        // Half the bytes cannot hold every row, so the result must be null.
        EXPECT_FALSE(Image::fromData(cut(bytes->size() / 2)));
        // Cutting 20 bytes may or may not cost rows, so full dimensions are checked only when an
        // image comes back.
        if (auto image = Image::fromData(cut(bytes->size() - 20))) {
            EXPECT_EQ(image->pixelWidth(), bytes == &jpeg ? 48 : 4);
            EXPECT_EQ(image->pixelHeight(), bytes == &jpeg ? 32 : 2);
        }
    }
}

TEST_F(ImageTest, OversizedImagesAreRefusedFromTheirHeader)
{
    // 0x7fffffff is the largest width or height a PNG header allows; the product of two of them
    // needs more than 32 bits.
    const std::pair<uint32_t, uint32_t> sizes[] = {
        { 20000, 20000 }, // more pixels than kMaxImagePixels
        { 40000, 2 }, // wider than a cairo surface may be
        { 0x7fffffff, 0x7fffffff },
    };
    for (auto [width, height] : sizes) {
        SCOPED_TRACE(testing::Message() << width << " x " << height);
        // The junk pixel data means only the header's claimed size can cause the refusal.
        Bytes png = pngWithHeaderOnly(width, height);
        EXPECT_FALSE(Image::fromData(png));
        auto path = directory / "huge.png";
        writeFile(path, png);
        EXPECT_FALSE(Image::fromFile(path));
    }
}

}
}
