// The module as the script sees it: name, constants, queues, call order, start-up, app
// groups, environment folders; and the paths behind every method.

#include "HaulixTestSupport.h"

#include "filetransfer/HaulixFS.h"
#include "platform/files/Container.h"
#include "platform/files/PhotoLibrary.h"
#include "tests/support/Waits.h"

#include <atomic>
#include <numeric>
#include <thread>

namespace {

using namespace haulix_test;
using nv::HaulixFS;

using ModuleTest = HaulixTest;

// The size check pins the constant map to these three keys, so adding a constant means updating
// this test. Each folder is built from the test home: the resource folder, home/Documents and
// home/Library/Caches.
TEST_F(ModuleTest, ScriptSeesHaulixWithItsFolderConstants)
{
    auto constants = module()->constantsToExport();
    EXPECT_EQ(module()->moduleName(), "Haulix");
    EXPECT_EQ(constants["MainBundleDir"], Value(home->resources().string()));
    EXPECT_EQ(constants["DocumentDir"], Value((home->home() / "Documents").string()));
    EXPECT_EQ(constants["CacheDir"], Value((home->home() / "Library/Caches").string()));
    EXPECT_EQ(constants.size(), 3u);
    EXPECT_EQ(module()->filePathPrefix(), "Haulix-file://");
}

// The module's method queue and the static read-stream queue carry different labels. A reply
// records the label of the queue it ran on, so "Haulix.queue" here proves the method body ran
// there and not on the main thread.
TEST_F(ModuleTest, MethodsRunAndReplyOnTheModuleQueue)
{
    EXPECT_EQ(module()->methodQueue()->label(), "Haulix.queue");
    EXPECT_EQ(nv::Haulix::readStreamQueue()->label(), "Haulix.fs.queue");
    auto reply = call("getEnvironmentDirs", {});
    EXPECT_EQ(reply.queueLabel, "Haulix.queue");
    EXPECT_FALSE(reply.onMainThread);
}

// A second bridge gets its own module instance but the same method-queue object and the same
// read-stream queue. Work from both bridges is therefore serialised on one queue. The second
// bridge is invalidated at the end so it does not outlive the test.
TEST_F(ModuleTest, ASecondBridgeReusesBothQueues)
{
    auto methodQueue = module()->methodQueue();
    auto streamQueue = nv::Haulix::readStreamQueue();
    auto second = platform::runtime::Bridge::create(delegate);
    second->flush();
    EXPECT_EQ(second->module<nv::Haulix>()->methodQueue(), methodQueue);
    EXPECT_NE(second->module<nv::Haulix>(), module());
    EXPECT_EQ(nv::Haulix::readStreamQueue(), streamQueue);
    second->invalidate();
}

// Fifty appending writes are queued without waiting for any reply. Both the file's content and the
// order of the replies show whether each call ran only after the previous one returned, in the
// order they were made.
TEST_F(ModuleTest, CallsRunInCallOrderEachAfterThePreviousReturned)
{
    auto target = path("order.txt");
    std::mutex mutex;
    std::vector<int> answered;
    // Replies decrement this while the run-loop predicate reads it, so it is atomic; answered is
    // guarded by the mutex for the same reason.
    std::atomic<int> pending { 50 };
    for (int i = 0; i < 50; ++i) {
        // The trailing true makes each write append. Call i writes "i,", so calls 0, 1 and 2 in
        // order leave "0,1,2," in the file.
        bridge->callMethod("Haulix", "writeFile", { target, "utf8", std::to_string(i) + ",", true }, [&, i](const MethodReply&) {
            std::lock_guard lock(mutex);
            answered.push_back(i);
            --pending;
        });
    }
    // kHangCap bounds the wait, so a reply that never comes fails the test instead of hanging it.
    ASSERT_TRUE(platform::core::MainRunLoop::runUntil([&] { return pending == 0; }, test_support::kHangCap));
    std::string expected;
    for (int i = 0; i < 50; ++i)
        expected += std::to_string(i) + ",";
    EXPECT_EQ(readBytes(target), expected);
    std::vector<int> inOrder(50);
    // The expected reply order is 0 through 49, the order in which the calls were made.
    std::iota(inOrder.begin(), inOrder.end(), 0);
    EXPECT_EQ(answered, inOrder);
}

// The folder is removed while no bridge is running. Only module start-up can bring it back, and
// getTempPath() without arguments must then name that same folder.
TEST_F(ModuleTest, StartUpMakesTheTemporaryFolderWhenMissing)
{
    stopBridge();
    fs::remove_all(home->home() / "tmp");
    startBridge();
    EXPECT_TRUE(fs::is_directory(home->home() / "tmp"));
    EXPECT_EQ(HaulixFS::getTempPath(), (home->home() / "tmp").string());
}

TEST_F(ModuleTest, PathForAppGroup)
{
    // A known group resolves to a folder under the home's AppGroups, and that folder exists as a
    // directory once the reply arrives.
    auto known = call("pathForAppGroup", { "group.com.nuvarelmobile" });
    ASSERT_TRUE(known.resolved()) << known;
    EXPECT_EQ(known.value(), Value((home->home() / "AppGroups/group.com.nuvarelmobile").string()));
    EXPECT_TRUE(fs::is_directory(*known.value().asString()));

    struct Case {
        Value group;
        const char* code;
        const char* message;
    };
    // Unknown names, the empty name and a name with a leading "../" all get the same EUNSPECIFIED
    // rejection. Only a null argument is reported as EINVAL, naming the parameter.
    for (const auto& c : std::vector<Case> {
             { "group.com.other", "EUNSPECIFIED", "could not find path for app group" },
             { "", "EUNSPECIFIED", "could not find path for app group" },
             { "../group.com.nuvarelmobile", "EUNSPECIFIED", "could not find path for app group" },
             { Value(), "EINVAL", "Invalid argument 'groupName'" },
         }) {
        auto reply = call("pathForAppGroup", { c.group });
        // The group's JSON form is printed so a failing case can be told apart from the others.
        ASSERT_TRUE(reply.rejected()) << c.group.toJSONString() << " " << reply;
        EXPECT_EQ(reply.code(), c.code);
        EXPECT_EQ(reply.message(), c.message);
    }
}

TEST_F(ModuleTest, EnvironmentDirsAreDocumentsThenCaches)
{
    auto reply = call("getEnvironmentDirs", {});
    // The result comes as a callback invocation (Kind::Called), not a resolved value. Its two
    // arguments arrive in order: Documents, then Library/Caches.
    ASSERT_EQ(reply.reply.kind, MethodReply::Kind::Called) << reply;
    EXPECT_EQ(Value(reply.arguments()),
        Value::list({ (home->home() / "Documents").string(), (home->home() / "Library/Caches").string() }));
}

// ---- paths

using PathsTest = HaulixTest;

// The result is Documents/Haulix_tmp/HaulixTmp_<name>, plus "." and the extension whenever an
// extension is given. "42" with "pdf" gives .../HaulixTmp_42.pdf, while an empty extension leaves
// a trailing dot. Refused names give nullopt.
TEST_F(PathsTest, TemporaryTransferFiles)
{
    auto documents = (home->home() / "Documents").string();
    struct Case {
        std::string name;
        std::optional<std::string> extension;
        std::optional<std::string> expected;
    };
    // "a/." with "" and "a/" with "." are refused because joining name and extension with the dot
    // yields "a/.." in both cases.
    for (const auto& c : std::vector<Case> {
             { "42", std::nullopt, documents + "/Haulix_tmp/HaulixTmp_42" },
             { "42", "pdf", documents + "/Haulix_tmp/HaulixTmp_42.pdf" },
             { "42", "", documents + "/Haulix_tmp/HaulixTmp_42." },
             { "task-7.a", "tar.gz", documents + "/Haulix_tmp/HaulixTmp_task-7.a.tar.gz" },
             // Dots anywhere but as a whole component are plain characters.
             { "v1..2", std::nullopt, documents + "/Haulix_tmp/HaulixTmp_v1..2" },
             { "a..", std::nullopt, documents + "/Haulix_tmp/HaulixTmp_a.." },
             { "...", std::nullopt, documents + "/Haulix_tmp/HaulixTmp_..." },
             { "x..y", "pdf", documents + "/Haulix_tmp/HaulixTmp_x..y.pdf" },
             { "42", "tar..gz", documents + "/Haulix_tmp/HaulixTmp_42.tar..gz" },
             // "/" makes a subfolder of the temporary folder, an absolute name too.
             { "a/b", std::nullopt, documents + "/Haulix_tmp/HaulixTmp_a/b" },
             { "edition/page-1", "pdf", documents + "/Haulix_tmp/HaulixTmp_edition/page-1.pdf" },
             { "/etc/passwd", std::nullopt, documents + "/Haulix_tmp/HaulixTmp_/etc/passwd" },
             { "42", "p/df", documents + "/Haulix_tmp/HaulixTmp_42.p/df" },
             { "a/./b", std::nullopt, documents + "/Haulix_tmp/HaulixTmp_a/./b" },
             // A ".." component, in the name, the extension or both joined, and NUL are refused.
             { "..", std::nullopt, std::nullopt },
             { "../escape", std::nullopt, std::nullopt },
             { "a/..", std::nullopt, std::nullopt },
             { "a/../../../x", std::nullopt, std::nullopt },
             { "42", "../pdf", std::nullopt },
             { "42", "x/..", std::nullopt },
             { "a/.", "", std::nullopt },
             { "a/", ".", std::nullopt },
             { std::string("4\0" "2", 3), std::nullopt, std::nullopt },
             { "42", std::string("p\0df", 4), std::nullopt },
         }) {
        // An absent extension prints as "(none)" so it can be told apart from an empty one.
        EXPECT_EQ(HaulixFS::getTempPath(c.name, c.extension), c.expected) << c.name << " " << c.extension.value_or("(none)");
    }
}

// A name is refused when its path runs through a link leading outside the folder, a link to an
// outside file, a dangling link or a chain ending outside. A relative link to an inside subfolder
// and a not-yet-existing folder are accepted, and the returned path keeps the link name
// unresolved.
TEST_F(PathsTest, TemporaryFilesNeverLeadOutOfTheirFolderThroughLinks)
{
    auto folder = home->home() / "Documents/Haulix_tmp";
    auto documents = (home->home() / "Documents").string();
    fs::create_directories(folder / "real");
    fs::create_directories(work / "outside");
    writeBytes(work / "outside/file", "outside");
    fs::create_symlink(work / "outside", folder / "HaulixTmp_out");
    fs::create_symlink(work / "outside/file", folder / "HaulixTmp_leaf");
    fs::create_symlink(folder / "gone", folder / "HaulixTmp_dangling");
    // The relative target "real" resolves against the link's own folder, so this link stays
    // inside.
    fs::create_symlink("real", folder / "HaulixTmp_in");
    // This link points only at HaulixTmp_out, so the escape shows up only when both links are
    // followed.
    fs::create_symlink("HaulixTmp_out", folder / "HaulixTmp_chain");
    struct Case {
        std::string name;
        std::optional<std::string> expected;
    };
    for (const auto& c : std::vector<Case> {
             { "out/x", std::nullopt },
             { "out", std::nullopt },
             { "leaf", std::nullopt },
             { "dangling", std::nullopt },
             { "dangling/x", std::nullopt },
             { "chain/x", std::nullopt },
             { "in/x", documents + "/Haulix_tmp/HaulixTmp_in/x" },
             { "new/x", documents + "/Haulix_tmp/HaulixTmp_new/x" },
         }) {
        EXPECT_EQ(HaulixFS::getTempPath(c.name, std::nullopt), c.expected) << c.name;
    }
}

TEST_F(PathsTest, BundleResources)
{
    resource("img/logo.png", "png");
    // "outside/hostname" would reach a real file outside the bundle through this link, so the case
    // checks that links are not followed out.
    fs::create_symlink("/etc", home->resources() / "outside");
    auto resources = home->resources().string();
    struct Case {
        std::string path;
        std::optional<std::string> expected;
    };
    for (const auto& c : std::vector<Case> {
             { "bundle-assets://img/logo.png", resources + "/img/logo.png" },
             { "bundle-assets://bundle-assets://img/logo.png", resources + "/img/logo.png" },
             { "bundle-assets://img/bundle-assets://logo.png", resources + "/img/logo.png" },
             { "bundle-assets://img/missing.png", std::nullopt },
             { "bundle-assets://../resources/img/logo.png", std::nullopt },
             { "bundle-assets://img/../../home/Documents", std::nullopt },
             { "bundle-assets://" + resources + "/img/logo.png", std::nullopt },
             { "bundle-assets://outside/hostname", std::nullopt },
             { "bundle-assets://", std::nullopt },
             { "/plain/path", "/plain/path" },
             { "relative/../path", "relative/../path" },
             { "http://example.com/x", "http://example.com/x" },
             { "Haulix-file:///a", "Haulix-file:///a" },
             { "x bundle-assets://img/logo.png", "x bundle-assets://img/logo.png" },
         }) {
        EXPECT_EQ(HaulixFS::getPathOfAsset(c.path), c.expected) << c.path;
    }
}

// Resolves and waits for the completion on the main thread.
struct Resolved {
    // The path handed to the completion; nullopt when none was found.
    std::optional<std::string> path;
    HaulixFS::Asset asset;
    // True only when the completion ran before getPathFromUri returned, that is, synchronously.
    bool calledAtOnce { false };
    bool onMainThread { false };
    // The number of completions, so a second call would be caught.
    int calls { 0 };
};

// The result lives in a shared_ptr captured by value, so the completion can still write to it if
// it runs after this call returns.
Resolved resolve(const std::string& path)
{
    auto result = std::make_shared<Resolved>();
    bool returned = false;
    HaulixFS::getPathFromUri(path, [result, &returned](std::optional<std::string> p, HaulixFS::Asset a) {
        result->path = std::move(p);
        result->asset = std::move(a);
        result->calledAtOnce = !returned;
        result->onMainThread = platform::core::isMainThread();
        ++result->calls;
    });
    returned = true;
    // The run loop waits for the first completion, then runs until idle, so any second, late
    // completion is counted too.
    platform::core::MainRunLoop::runUntil([&] { return result->calls > 0; }, test_support::kHangCap);
    platform::core::MainRunLoop::runUntilIdle();
    return *result;
}

// Plain paths and bundle names answer synchronously. Photo-library URLs answer later on the main
// thread, exactly once, with an asset and no path. Unknown ids, URLs without an id and failed
// lookups also answer later, with neither a path nor an asset.
TEST_F(PathsTest, ResolutionOfEveryKindOfName)
{
    auto url = asset("ABC-123", "photo bytes");
    resource("a.txt", "a");

    auto plain = resolve("/no/such/file");
    EXPECT_EQ(plain.path, "/no/such/file");
    EXPECT_TRUE(plain.calledAtOnce);
    EXPECT_FALSE(plain.asset);

    auto bundled = resolve("bundle-assets://a.txt");
    EXPECT_EQ(bundled.path, (home->resources() / "a.txt").string());
    EXPECT_TRUE(bundled.calledAtOnce);

    auto missing = resolve("bundle-assets://b.txt");
    EXPECT_FALSE(missing.path);
    EXPECT_FALSE(missing.asset);

    auto photo = resolve(url);
    EXPECT_FALSE(photo.path);
    ASSERT_TRUE(photo.asset);
    // 11 is the byte length of "photo bytes".
    EXPECT_EQ(photo.asset->size(), 11);
    EXPECT_FALSE(photo.calledAtOnce);
    EXPECT_TRUE(photo.onMainThread);
    EXPECT_EQ(photo.calls, 1);

    for (auto name : { std::string("assets-library://asset/asset.JPG?id=NOPE&ext=JPG"), std::string("assets-library://whatever") }) {
        auto none = resolve(name);
        EXPECT_FALSE(none.path);
        EXPECT_FALSE(none.asset);
        EXPECT_FALSE(none.calledAtOnce);
        EXPECT_EQ(none.calls, 1);
    }

    // The injected lookup failure is cleared straight after the call so later resolutions see
    // normal lookups.
    platform::files::PhotoLibrary::setLookupFailure(platform::core::Error("ALAssetsLibraryErrorDomain", -1, "failed"));
    auto failed = resolve(url);
    platform::files::PhotoLibrary::setLookupFailure(std::nullopt);
    EXPECT_FALSE(failed.path);
    EXPECT_FALSE(failed.asset);
    EXPECT_FALSE(failed.calledAtOnce);
    EXPECT_EQ(failed.calls, 1);
}

}

namespace {

using namespace haulix_test;

using ArgumentTest = HaulixTest;

// Wrong kinds and counts stop at the runtime: nothing runs.
TEST_F(ArgumentTest, WrongKindsAndCountsNeverRun)
{
    // The cases are a number where the path belongs, one argument too few, one too many, and a
    // list as the encoding. Each must come back Invalid, and the final check that the target was
    // never created shows no call ran.
    auto target = path("never");
    for (const auto& arguments : std::vector<Value::List> {
             { 1, "utf8", "x", false },
             { target, "utf8" },
             { target, "utf8", "x", false, 1 },
             { target, Value::list({ "utf8" }), "x", false },
         }) {
        auto reply = call("writeFile", arguments);
        EXPECT_EQ(reply.reply.kind, MethodReply::Kind::Invalid) << Value(arguments).toJSONString();
    }
    // A string where writeFileArray expects a list is refused in the same way.
    auto list = call("writeFileArray", { target, "not a list", false });
    EXPECT_EQ(list.reply.kind, MethodReply::Kind::Invalid);
    EXPECT_FALSE(fs::exists(target));
}

}
