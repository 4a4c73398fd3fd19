/*
 * Tests for PhotoLibrary::assetForURL, which turns an assets-library URL into a PhotoAsset backed
 * by a file in the PhotoLibrary folder of a temporary home. Before each test the fixture clears
 * the CallJournal and creates that folder. After each test it clears the lookup-failure hook and
 * drains the main run loop. lookUp sends both callbacks into one shared Answer and runs the main
 * loop until either fires, so each test can check that the answer arrived later, on the main
 * thread, and as an asset, an error or neither. The tests cover byte reads and metadata, every
 * malformed or unsafe URL, and the failure hook.
 */
#include "platform/files/PhotoLibrary.h"

#include "platform/core/Queue.h"
#include "platform/core/CallJournal.h"
#include "tests/files/TempHome.h"
#include "tests/files/ToolRun.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

#include <cairo.h>
#include <sys/stat.h>

using namespace platform::files;
using platform::core::Error;
using platform::core::MainRunLoop;
using platform::core::Value;
using platform::core::CallJournal;
namespace fs = std::filesystem;

namespace {

// Filled by whichever callback fires: an asset, an error, or, for a refused URL, neither, with
// only `answered` set.
struct Answer {
    bool answered { false };
    bool onMainThread { false };
    std::shared_ptr<PhotoAsset> asset;
    std::optional<Error> failure;
};

class PhotoLibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The journal is shared, so without a reset the entries() checks would also count lookups
        // from earlier tests.
        platform::core::CallJournal::shared().reset();
        fs::create_directories(library);
    }
    void TearDown() override
    {
        // Clearing the hook keeps a failing test from leaving every later lookup failing; draining
        // the loop runs any still-queued callbacks before the next test.
        PhotoLibrary::setLookupFailure(std::nullopt);
        MainRunLoop::runUntilIdle();
    }

    // Looks the URL up and runs the main queue until the answer came.
    Answer lookUp(const std::string& url)
    {
        // Both callbacks capture the shared pointer by value, so the Answer lives as long as
        // either callback does, even if runUntil gives up before an answer comes.
        auto answer = std::make_shared<Answer>();
        PhotoLibrary::assetForURL(url,
            [answer](std::shared_ptr<PhotoAsset> asset) {
                answer->answered = true;
                answer->onMainThread = platform::core::isMainThread();
                answer->asset = std::move(asset);
            },
            [answer](Error error) {
                answer->answered = true;
                answer->onMainThread = platform::core::isMainThread();
                answer->failure = std::move(error);
            });
        // An answer delivered inside assetForURL itself would already have set `answered` here.
        EXPECT_FALSE(answer->answered) << "answered before the call returned";
        // The wait is capped by kHangCap; if no answer comes in time, `answered` stays false and
        // the caller's check on it fails instead of the test hanging.
        MainRunLoop::runUntil([&] { return answer->answered; }, test_support::kHangCap);
        return *answer;
    }

    test_support::TempHome temp;
    // The lookups resolve ids and extensions to files directly in this folder.
    fs::path library { temp.home() / "PhotoLibrary" };
};

// A PNG of the given size, whose dimensions the asset should report as PixelWidth and PixelHeight.
void writePng(const fs::path& path, int width, int height)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
}

}

TEST_F(PhotoLibraryTest, AnAssetURLNamesItsFileWithSizeBytesAndImageMetadata)
{
    writePng(library / "IMG-0001.PNG", 33, 17);
    auto answer = lookUp("assets-library://asset/asset.PNG?id=IMG-0001&ext=PNG");
    ASSERT_TRUE(answer.answered);
    EXPECT_TRUE(answer.onMainThread);
    ASSERT_TRUE(answer.asset);
    // The expected bytes come from an outside tool, not from PhotoAsset.
    std::string bytes = test_support::runTool("cat " + test_support::shellQuote((library / "IMG-0001.PNG").string()));
    EXPECT_EQ(answer.asset->size(), int64_t(bytes.size()));
    // The buffer is 10 bytes longer than the file, so the returned count must stop at the file's
    // real size.
    std::string read(bytes.size() + 10, '\0');
    auto count = answer.asset->getBytes(read.data(), 0, read.size());
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(read.substr(0, *count), bytes);
    char tail[8];
    // Starting 3 bytes before the end with an 8-byte buffer, only the last 3 bytes come back.
    auto atEnd = answer.asset->getBytes(tail, int64_t(bytes.size()) - 3, sizeof tail);
    ASSERT_TRUE(atEnd.ok());
    EXPECT_EQ(std::string(tail, *atEnd), bytes.substr(bytes.size() - 3));
    // Past the end reads nothing but still succeeds; a negative offset is an error.
    EXPECT_EQ(*answer.asset->getBytes(tail, int64_t(bytes.size()) + 100, sizeof tail), 0u);
    EXPECT_FALSE(answer.asset->getBytes(tail, -1, sizeof tail).ok());
    EXPECT_EQ(answer.asset->metadata(), (Value::Map { { "PixelWidth", Value(33) }, { "PixelHeight", Value(17) } }));
    EXPECT_EQ(platform::core::CallJournal::shared().entries(), std::vector<std::string> { "PhotoLibrary.assetForURL assets-library://asset/asset.PNG?id=IMG-0001&ext=PNG" });
}

TEST_F(PhotoLibraryTest, AnAssetThatIsNoImageHasEmptyMetadata)
{
    // The text is 12 bytes long, hence size() == 12.
    test_support::writeFile(library / "clip.MOV", "not an image");
    auto answer = lookUp("assets-library://asset/asset.MOV?id=clip&ext=MOV");
    ASSERT_TRUE(answer.asset);
    EXPECT_EQ(answer.asset->size(), 12);
    EXPECT_TRUE(answer.asset->metadata().empty());
}

TEST_F(PhotoLibraryTest, AnythingElseIsNoAsset)
{
    // Only A1.JPG is a valid asset. The other entries are a file outside the library, a folder and
    // a FIFO whose names look like assets.
    test_support::writeFile(library / "A1.JPG", "x");
    test_support::writeFile(temp.home() / "secret.JPG", "x");
    fs::create_directories(library / "folder.JPG");
    ::mkfifo((library / "pipe.JPG").c_str(), 0600);
    // Each URL breaks one rule: an id naming no file, a mismatched ext, an id with a path
    // separator or "..", an empty id or ext, an extra parameter, reordered parameters, another
    // host, a non-regular file, another scheme, or no URL at all.
    const char* urls[] = {
        "assets-library://asset/asset.JPG?id=missing&ext=JPG",
        "assets-library://asset/asset.JPG?id=A1&ext=PNG",
        "assets-library://asset/asset.JPG?id=../secret&ext=JPG",
        "assets-library://asset/asset.JPG?id=A1/x&ext=JPG",
        "assets-library://asset/asset.JPG?id=&ext=JPG",
        "assets-library://asset/asset.JPG?id=A1&ext=JPG&more=1",
        "assets-library://asset/asset.?id=A1&ext=",
        "assets-library://asset/asset.JPG?ext=JPG&id=A1",
        "assets-library://other/asset.JPG?id=A1&ext=JPG",
        "assets-library://asset/asset.JPG?id=folder&ext=JPG",
        "assets-library://asset/asset.JPG?id=pipe&ext=JPG",
        "file:///tmp/A1.JPG",
        "",
    };
    for (const char* url : urls) {
        auto answer = lookUp(url);
        EXPECT_TRUE(answer.answered) << url;
        EXPECT_FALSE(answer.asset) << url;
        // A refused URL answers with no asset and no error, never with a failure.
        EXPECT_FALSE(answer.failure) << url;
    }
    // The valid URL still resolves, so the refusals came from the URLs themselves. Refused lookups
    // are journaled too, hence the count of all URLs plus one.
    EXPECT_TRUE(lookUp("assets-library://asset/asset.JPG?id=A1&ext=JPG").asset);
    EXPECT_EQ(platform::core::CallJournal::shared().entries().size(), std::size(urls) + 1);
}

TEST_F(PhotoLibraryTest, TheTestHookMakesLookupsFailUntilCleared)
{
    test_support::writeFile(library / "A1.JPG", "x");
    // With the hook set, the lookup fails with this error even though A1.JPG exists.
    PhotoLibrary::setLookupFailure(Error("ALAssetsLibraryErrorDomain", -3311, "access denied"));
    auto failed = lookUp("assets-library://asset/asset.JPG?id=A1&ext=JPG");
    ASSERT_TRUE(failed.failure);
    EXPECT_TRUE(failed.onMainThread);
    EXPECT_EQ(failed.failure->description, "access denied");
    EXPECT_FALSE(failed.asset);
    // Once the hook is cleared, the same URL resolves again.
    PhotoLibrary::setLookupFailure(std::nullopt);
    EXPECT_TRUE(lookUp("assets-library://asset/asset.JPG?id=A1&ext=JPG").asset);
}
