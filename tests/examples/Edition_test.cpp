// Runs the sample edition generator and reads what it wrote the way the reader does.

#include "platform/core/Value.h"
#include "reader/NVPublication.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <sys/wait.h>

namespace fs = std::filesystem;
using platform::core::Value;

namespace {

// Owns a fresh folder under the system temporary folder for one test and deletes it, with
// everything inside, when it goes out of scope.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern's own buffer becomes the
        // created folder's name; on failure m_path stays empty, which the test checks before using
        // it.
        std::string pattern = (fs::temp_directory_path() / "nv-edition-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~TemporaryDirectory()
    {
        // The error_code overload of remove_all reports a failure there instead of throwing, which
        // a destructor must not do.
        std::error_code error;
        if (!m_path.empty())
            fs::remove_all(m_path, error);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

struct CommandResult {
    // Stays -1 when the command could not be started or did not exit normally, so it never matches
    // a real exit code of 0.
    int status { -1 };
    std::string output;
};

CommandResult runCommand(const std::string& command)
{
    CommandResult result;
    // Redirecting stderr into the pipe puts the child's error messages in output, where failed
    // assertions print them.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t count;
    // Reads to end of file in 4096-byte chunks, so output of any length is collected before pclose
    // waits for the child.
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, count);
    int status = pclose(pipe);
    // pclose returns the wait status; WEXITSTATUS gives the exit code only for a normal exit.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult generate(const fs::path& directory, const std::string& arguments)
{
    // The generator path and the target folder are single-quoted for the shell; arguments are
    // appended unquoted so they split into separate options.
    return runCommand(std::string("'") + NV_SAMPLE_EDITION_GENERATOR + "' '" + directory.string() + "' " + arguments);
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

struct PageSize {
    double width { 0 };
    double height { 0 };
};

// Page count and size as poppler's pdfinfo reports them.
std::optional<std::pair<int, PageSize>> pdfInfo(const fs::path& path)
{
    CommandResult info = runCommand("pdfinfo '" + path.string() + "'");
    // pdfinfo exits non-zero when it cannot read the file, which is reported as nullopt.
    if (info.status != 0)
        return std::nullopt;
    int pages = 0;
    PageSize size;
    std::istringstream lines(info.output);
    for (std::string line; std::getline(lines, line);) {
        // The offsets 6 and 10 skip the "Pages:" and "Page size:" labels; a line such as "Page
        // size: 595 x 842 pts" yields width 595 and height 842. Missing lines leave 0 pages and a
        // 0 by 0 size.
        if (line.starts_with("Pages:"))
            pages = std::atoi(line.c_str() + 6);
        else if (line.starts_with("Page size:"))
            std::sscanf(line.c_str() + 10, " %lf x %lf", &size.width, &size.height);
    }
    return std::pair { pages, size };
}

std::optional<std::pair<int, int>> imageSize(const fs::path& path)
{
    GError* error = nullptr;
    // Decodes the whole image; on failure the GError is freed and nullopt returned, otherwise the
    // pixbuf reference is dropped once its size is read.
    GdkPixbuf* image = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!image) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::pair size { gdk_pixbuf_get_width(image), gdk_pixbuf_get_height(image) };
    g_object_unref(image);
    return size;
}

std::string pageName(int number, const char* extension)
{
    char name[32];
    // Three-digit zero padding: page 8 becomes "page-008.pdf".
    std::snprintf(name, sizeof name, "page-%03d.%s", number, extension);
    return name;
}

}

TEST(SampleEdition, SixteenPagesAreReadableFilesTheReaderAccepts)
{
    TemporaryDirectory directory;
    ASSERT_FALSE(directory.path().empty());
    fs::path edition = directory.path() / "edition";
    CommandResult run = generate(edition, "--pages 16 --seed 3");
    ASSERT_EQ(run.status, 0) << run.output;

    // The centre page is a panorama and the second-last a smaller supplement page.
    auto expectedSize = [](int number) {
        // Page 8 is 1190 by 842 and page 15 is 420 by 595; every other page is 595 by 842.
        return number == 8 ? PageSize { 1190, 842 } : number == 15 ? PageSize { 420, 595 } : PageSize { 595, 842 };
    };
    for (int number = 1; number <= 16; ++number) {
        SCOPED_TRACE("page " + std::to_string(number));
        PageSize expected = expectedSize(number);
        auto info = pdfInfo(edition / pageName(number, "pdf"));
        ASSERT_TRUE(info);
        EXPECT_EQ(info->first, 1);
        EXPECT_DOUBLE_EQ(info->second.width, expected.width);
        EXPECT_DOUBLE_EQ(info->second.height, expected.height);
        auto preview = imageSize(edition / pageName(number, "jpg"));
        ASSERT_TRUE(preview);
        // Previews are a quarter of the page size rounded up: 595 / 4 = 148.75 gives 149 pixels,
        // 842 / 4 = 210.5 gives 211.
        EXPECT_EQ(preview->first, static_cast<int>(std::ceil(expected.width / 4)));
        EXPECT_EQ(preview->second, static_cast<int>(std::ceil(expected.height / 4)));
    }

    std::string text = readFile(edition / "publication.json");
    auto description = Value::parseJSON(text);
    ASSERT_TRUE(description) << text;
    // The reader builds the publication from the parsed JSON, so an entry it rejects shows up in
    // the counts checked below.
    auto publication = nv::NVPublication::initWithDictionary(*description);
    ASSERT_TRUE(publication->publicationId());
    ASSERT_EQ(publication->pageCount(), 16);

    // Pages absent from this map must carry no overlays: page 6 has three, page 2 none.
    const std::map<int, size_t> overlaysPerPage { { 1, 2 }, { 3, 1 }, { 6, 3 }, { 11, 1 }, { 14, 2 } };
    for (int number = 1; number <= 16; ++number) {
        SCOPED_TRACE("page " + std::to_string(number));
        // replicaPages is indexed from 0 while pages are numbered from 1.
        const auto& page = *(*publication->replicaPages())[static_cast<size_t>(number - 1)];
        ASSERT_TRUE(page.pageID());
        // IDs run from 1001 for page 1 to 1016 for page 16.
        EXPECT_TRUE(page.pageID()->numericEquals(Value(1000 + number)));
        EXPECT_EQ(page.PDFPath(), (edition / pageName(number, "pdf")).string());
        EXPECT_EQ(page.imagePath(), (edition / pageName(number, "jpg")).string());
        // Every overlay written must survive the reader's checks.
        auto found = overlaysPerPage.find(number);
        size_t expectedOverlays = found == overlaysPerPage.end() ? 0 : found->second;
        // Counts what the generator wrote into the JSON, so an overlay the reader drops makes the
        // reader's count below disagree with it.
        const Value* written = (*description)["pages"].asList()->at(static_cast<size_t>(number - 1)).find("enrichmentCoordinates");
        ASSERT_TRUE(written && written->isList());
        EXPECT_EQ(written->asList()->size(), expectedOverlays);
        ASSERT_EQ(page.enrichments().size(), expectedOverlays);
        for (const auto& overlay : page.enrichments()) {
            // Each overlay's symbol image must sit directly in the edition folder and measure 48
            // by 48 pixels.
            EXPECT_EQ(fs::path(overlay->symbolPath()).parent_path(), edition);
            EXPECT_EQ(imageSize(overlay->symbolPath()), std::pair(48, 48)) << overlay->symbolPath();
        }
    }

    // The same seed gives the same files; another seed another edition.
    fs::path again = directory.path() / "again";
    ASSERT_EQ(generate(again, "--pages 16 --seed 3").status, 0);
    // Every file but publication.json must be byte-identical between the two runs with seed 3.
    for (const auto& entry : fs::directory_iterator(edition)) {
        std::string name = entry.path().filename().string();
        if (name != "publication.json") {
            EXPECT_EQ(readFile(entry.path()), readFile(again / name)) << name;
        }
    }
    fs::path other = directory.path() / "other";
    // One page is enough: the first page's PDF must differ when only the seed changes.
    ASSERT_EQ(generate(other, "--pages 1 --seed 4").status, 0);
    EXPECT_NE(readFile(edition / "page-001.pdf"), readFile(other / "page-001.pdf"));
}
