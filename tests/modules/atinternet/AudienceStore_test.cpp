// The audience client's offline store on real files: each hit in a file of its own, 0600
// whatever the umask, in build order; a failed save leaves the stored hits as they were.

#include "platform/services/AudienceStore.h"
#include "tests/files/FileSizeLimit.h"

#include "platform/core/Queue.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using platform::services::AudienceStore;

class AudienceStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "nuvarel-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        store = std::make_unique<AudienceStore>((root / "audience").string(), queue);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // The store is used on its queue only.
    template<typename F>
    auto onQueue(F&& work)
    {
        std::optional<decltype(work())> result;
        queue->sync([&] { result.emplace(work()); });
        return std::move(*result);
    }

    std::vector<std::string> filesInStore() const
    {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(root / "audience"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string contentsOf(const fs::path& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream out;
        out << file.rdbuf();
        return out.str();
    }

    fs::path root;
    std::shared_ptr<platform::core::Queue> queue { platform::core::makeSerialQueue("test.audience.store") };
    std::unique_ptr<AudienceStore> store;
};

TEST_F(AudienceStoreTest, SavedHitsAre0600AndAFailedSaveLeavesTheStoreAsItWas)
{
    mode_t savedMask = ::umask(0);
    auto first = onQueue([&] { return store->save("v=1&hid=a"); });
    auto second = onQueue([&] { return store->save("v=1&hid=b"); });
    ::umask(savedMask);
    ASSERT_TRUE(first) << first.error().description;
    ASSERT_TRUE(second) << second.error().description;
    EXPECT_EQ(filesInStore(), (std::vector<std::string> { *first, *second }));
    EXPECT_EQ(onQueue([&] { return store->names(); }), (std::vector<std::string> { *first, *second }));
    for (const auto& name : { *first, *second }) {
        struct stat info {};
        ASSERT_EQ(::stat((root / "audience" / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
    EXPECT_EQ(contentsOf(root / "audience" / *first), "v=1&hid=a");

    // A disk that takes no more: the save fails with the system's reason and leaves neither
    // a partial hit nor a temporary file.
    {
        test_support::FileSizeLimit limit(4);
        ASSERT_TRUE(limit.isSet());
        auto failed = onQueue([&] { return store->save("v=1&hid=c"); });
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().description, "Cannot save the hit: File too large");
    }
    EXPECT_EQ(filesInStore(), (std::vector<std::string> { *first, *second }));
    EXPECT_EQ(contentsOf(root / "audience" / *first), "v=1&hid=a");
    EXPECT_EQ(contentsOf(root / "audience" / *second), "v=1&hid=b");
    EXPECT_EQ(onQueue([&] { return store->oldest(); }), *first);
}

}
