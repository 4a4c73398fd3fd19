/*
 * End-to-end tests of QoSDKDownloader and QoSDKHelper in a temporary home. Each DownloaderTest
 * seeds built-in resources, trusts the test CA, attaches a recording delegate to the shared
 * downloader and points it at a local server. It then runs one check at a time and waits on the
 * main run loop for the outcome. The tests pin down the request sequence (a HEAD carrying the MD5
 * header, then a GET when needed), the files in the Application Support sdk folder, the saved
 * defaults as plistlib reads them, and exact log lines. Refused archives and HTTP failures must
 * leave installed files and saved values untouched.
 */
#include "engagement/QoLogger.h"
#include "engagement/QoSDKDownloader.h"
#include "engagement/QoSDKHelper.h"
#include "engagement/QoSDKUserDefaultsHelper.h"
#include "platform/core/Log.h"
#include "platform/files/Digest.h"
#include "platform/files/MainBundle.h"
#include "platform/net/HTTPClient.h"
#include "platform/net/URLSession.h"
#include "tests/engagement/DownloaderSupport.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/TestCertificates.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

using namespace downloader_test;
using nv::QoSDKDownloader;
using nv::QoSDKHelper;
using nv::QoSDKUserDefaultsHelper;
using platform::core::MainRunLoop;
using platform::files::fileURLWithPath;
using test_support::readFile;
using test_support::writeFile;

namespace {

// The "1.1.0-served" marker tells a downloaded script apart from the built-in one, which says
// 1.0.0.
constexpr const char* kServedScript = "var NuvarelQO = { SDK_VERSION:\"1.1.0-served\" };";

// The header tests send this hash upper-cased, while the saved value must equal it as returned
// here. That only works if the downloader normalises the case.
std::string md5Of(const std::string& bytes) { return platform::files::Digest::hex(platform::files::DigestAlgorithm::MD5, bytes); }

std::string upper(std::string text)
{
    // Each char is cast to unsigned char before toupper, as that function requires for bytes above
    // 0x7F.
    for (auto& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Every file below `root` with its content ("dir" for folders).
std::map<std::string, std::string> tree(const fs::path& root)
{
    // A missing root gives an empty map, so a folder that was never created compares as empty.
    // Keys are paths relative to root, and folders map to "dir".
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        files[fs::relative(entry.path(), root).string()] = entry.is_directory() ? "dir" : readFile(entry.path());
    return files;
}

// A plain-HTTP server of cpp-httplib on a free port, run on a thread of its own.
class HttplibServer {
public:
    HttplibServer()
    {
        // Allowing one request per connection makes each request open its own connection.
        server.set_keep_alive_max_count(1);
        // Binding to any port picks a free one. The loop below waits until listen is running, so
        // the first request cannot race the server's start.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttplibServer()
    {
        // stop must come before join, because listen_after_bind only returns once the server is
        // stopped.
        server.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    httplib::Server server;
    int port { 0 };
    std::thread thread;
};

}

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Built-in resources are seeded in the new home: the 1.0.0 script, the loader page inside
        // QoSDKResources.bundle and a survey. Lookups fall back to these.
        home = std::make_unique<test_support::TempHome>();
        writeFile(home->resources() / "nuvarel-qo-sdk.min.js", "var NuvarelQO = { SDK_VERSION:\"1.0.0\" };");
        fs::create_directories(home->resources() / "QoSDKResources.bundle");
        writeFile(home->resources() / "QoSDKResources.bundle" / "zorv_index.html", "<!DOCTYPE html><title>loader</title>");
        fs::create_directories(home->resources() / "survey");
        writeFile(home->resources() / "survey" / "index.html", "built-in survey");
        // Clears the per-process cache of the loader page URL, so an earlier test's result cannot
        // leak in.
        QoSDKHelper::resetStoredIndexUrlForTesting();
        nv::QoLogger::setDebugEnabled(true);
        const auto* certificates = test_support::TestCertificates::shared();
        ASSERT_NE(certificates, nullptr);
        // The nginx fixture serves HTTPS with a certificate from this CA, so downloads fail unless
        // the CA file is trusted.
        ASSERT_TRUE(platform::net::addTrustedCertificateFile(certificates->caFile().string()).ok());
        downloader = QoSDKDownloader::sharedDownloader();
        // The downloader is process-wide, so its delegate is saved here and restored in TearDown.
        previousDelegate = downloader->delegateQoSDKDownloader();
        downloader->setDelegateQoSDKDownloader(delegate);
    }
    void TearDown() override
    {
        // Restores the shared state SetUp changed: the delegate, debug logging and the default
        // origin.
        downloader->setDelegateQoSDKDownloader(previousDelegate);
        nv::QoLogger::setDebugEnabled(false);
        QoSDKDownloader::setBundleOrigin(nv::kQoSDKDefaultOrigin);
    }

    // The folder path contains a space, which the URL tests rely on for percent-encoding.
    fs::path sdkFolder() const { return home->home() / "Library" / "Application Support" / "sdk"; }

    // An HTTPS nginx serving `archive` at the bundle address with the MD5 header (none: no header).
    std::unique_ptr<test_support::NginxFixture> serve(const std::string& archive, std::optional<std::string> headerValue)
    {
        test_support::NginxOptions options;
        options.tls = test_support::CertificateKind::Valid;
        // With no value, nginx sends no MD5 header. "always" adds the header to error responses
        // too.
        if (headerValue) {
            options.extraServerConfig = "location = /production/sdk.zip { add_header x-amz-meta-s3cmd-attrs \"" + *headerValue
                + "\" always; }\n";
        }
        auto started = test_support::NginxFixture::start(options);
        if (!started)
            ADD_FAILURE() << started.error().description;
        auto server = std::move(*started);
        server->writeFile("/production/sdk.zip", archive);
        // The downloader requests /production/sdk.zip under this origin, which is where the
        // archive was written.
        QoSDKDownloader::setBundleOrigin(server->baseUrl());
        return server;
    }

    // Runs one check and waits for its outcome.
    Outcome check()
    {
        // Counting from the size before the call lets repeated checks in one test each wait for
        // their own outcome. On a timeout an empty Outcome is returned: not completed, no error.
        const size_t before = delegate->outcomes.size();
        downloader->update();
        MainRunLoop::runUntil([&] { return delegate->outcomes.size() > before; }, test_support::kHangCap);
        if (delegate->outcomes.size() <= before) {
            ADD_FAILURE() << "no outcome";
            return {};
        }
        return delegate->outcomes.back();
    }

    std::vector<std::string> requests(const test_support::NginxFixture& server, size_t count)
    {
        std::vector<std::string> lines;
        // Each logged request becomes "METHOD uri status", for example "HEAD /production/sdk.zip
        // 200".
        for (const auto& entry : server.waitForRequests(count))
            lines.push_back(entry.method + " " + entry.uri + " " + std::to_string(entry.status));
        return lines;
    }

    std::unique_ptr<test_support::TempHome> home;
    std::shared_ptr<QoSDKDownloader> downloader;
    std::shared_ptr<RecordingDelegate> delegate { std::make_shared<RecordingDelegate>() };
    std::shared_ptr<nv::QoSDKDownloaderDelegate> previousDelegate;
};

TEST_F(DownloaderTest, AFirstRunDownloadsUnpacksAndRecordsInOrder)
{
    const std::string archive = zipBytes({ { "nuvarel-qo-sdk.min.js", kServedScript }, { "survey/index.html", "served survey" } });
    const std::string md5 = md5Of(archive);
    // The header value mixes other fields with an upper-cased MD5, so field parsing and case
    // normalisation are both exercised.
    auto server = serve(archive, "mode:33188/md5:" + upper(md5) + "/mtime:1700000000");
    platform::core::LogCapture log;

    auto outcome = check();
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(requests(*server, 2), (std::vector<std::string> { "HEAD /production/sdk.zip 200", "GET /production/sdk.zip 200" }));
    // The downloaded archive stays as sdk.zip next to its extracted entries.
    EXPECT_EQ(tree(sdkFolder()), (std::map<std::string, std::string> { { "nuvarel-qo-sdk.min.js", kServedScript },
                                     { "sdk.zip", archive }, { "survey", "dir" }, { "survey/index.html", "served survey" } }));
    const std::string scriptURL = fileURLWithPath((sdkFolder() / "nuvarel-qo-sdk.min.js").string());
    EXPECT_NE(scriptURL.find("Application%20Support"), std::string::npos);
    // The saved MD5 is the lower-case hash, and the saved script URL is the percent-encoded file
    // URL.
    EXPECT_EQ(savedValuesReadByPython(), (nlohmann::json { { nv::kQoSDKSavedMD5Key, md5 }, { nv::kQoSDKSavedSdkJsUrlKey, scriptURL } }));
    // The deletion error line appears even though nothing existed to delete.
    EXPECT_TRUE(log.contains("File deletion error: ")) << "logged on a first download too";
    EXPECT_TRUE(log.contains("Unzip successful: 1"));
    EXPECT_TRUE(log.contains("Save md5 value: " + md5));
    // No ".staging" sibling folder remains after the install.
    EXPECT_FALSE(fs::exists(sdkFolder().string() + ".staging"));
    EXPECT_EQ(QoSDKHelper::getSdkJsUrl(), scriptURL);
    EXPECT_EQ(QoSDKHelper::getSdkSurveyIndexHtmlAsString(), "served survey");
}

TEST_F(DownloaderTest, AnUnchangedArchiveCostsOneHeadRequest)
{
    const std::string archive = zipBytes({ { "nuvarel-qo-sdk.min.js", kServedScript } });
    const std::string md5 = md5Of(archive);
    auto server = serve(archive, "md5:" + upper(md5));
    ASSERT_TRUE(check().completed);
    const auto saved = defaultsFileBytes();

    // Same archive, same header. The second check fails with code -2 and a description ending in
    // the MD5.
    auto outcome = check();
    ASSERT_FALSE(outcome.completed);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, nv::kQoSDKDownloaderErrorDomain);
    EXPECT_EQ(outcome.error->code, -2);
    EXPECT_EQ(outcome.error->description, "Available version is already downloaded!, " + md5);
    // Three requests in total: HEAD and GET for the first check, then a single HEAD for the
    // second.
    EXPECT_EQ(requests(*server, 3).back(), "HEAD /production/sdk.zip 200");
    EXPECT_EQ(server->accessLog().size(), 3u);
    // The defaults file must be byte-identical, so an unchanged archive rewrites nothing.
    EXPECT_EQ(defaultsFileBytes(), saved);
}

TEST_F(DownloaderTest, WithoutTheHeaderEveryStartDownloadsAndTheInstallRemovesTheSavedMD5)
{
    // A stale MD5 saved beforehand must be removed by an install whose response carries no MD5
    // header.
    QoSDKUserDefaultsHelper::saveNewMD5Value("0123");
    auto server = serve(zipBytes({ { "nuvarel-qo-sdk.min.js", kServedScript } }), std::nullopt);
    EXPECT_TRUE(check().completed);
    EXPECT_TRUE(check().completed);
    // Four requests means each check made both a HEAD and a GET.
    EXPECT_EQ(requests(*server, 4).size(), 4u);
    EXPECT_EQ(savedValuesReadByPython(),
        (nlohmann::json { { nv::kQoSDKSavedSdkJsUrlKey, fileURLWithPath((sdkFolder() / "nuvarel-qo-sdk.min.js").string()) } }));
}

TEST_F(DownloaderTest, ASavedMD5WhoseScriptIsGoneDownloadsAgain)
{
    const std::string archive = zipBytes({ { "nuvarel-qo-sdk.min.js", kServedScript } });
    auto server = serve(archive, "md5:" + md5Of(archive));
    ASSERT_TRUE(check().completed);
    // The saved MD5 still matches the header, but with the script gone the second check downloads
    // again. The fourth request is the GET.
    fs::remove(sdkFolder() / "nuvarel-qo-sdk.min.js");
    EXPECT_TRUE(check().completed);
    EXPECT_EQ(requests(*server, 4)[3], "GET /production/sdk.zip 200");
    EXPECT_TRUE(fs::exists(sdkFolder() / "nuvarel-qo-sdk.min.js"));
}

// Refused archives leave the earlier install, its record and everything else as they were.
TEST_F(DownloaderTest, RefusedArchivesChangeNothing)
{
    struct Case {
        const char* name;
        std::map<std::string, std::string> entries;
        bool wrongMD5;
        // named is the entry name the log must mention in double quotes. nullptr skips that check.
        int64_t code; // 0: the extractor's error
        const char* named;
    };
    // Expected results. A wrong header MD5 gives -3. No top-level script, a script only inside a
    // folder, or a script that is not UTF-8 gives -4. An entry name with ".." fails in the
    // extractor.
    const std::vector<Case> cases {
        { "wrong MD5", { { "nuvarel-qo-sdk.min.js", "var x;" } }, true, -3, nullptr },
        { "no script", { { "survey/index.html", "survey" } }, false, -4, "nuvarel-qo-sdk.min.js" },
        { "script only in a folder", { { "sub/nuvarel-qo-sdk.min.js", "var x;" } }, false, -4, "nuvarel-qo-sdk.min.js" },
        { "script not UTF-8", { { "nuvarel-qo-sdk.min.js", "var x = '\xC3\x28';" } }, false, -4, "nuvarel-qo-sdk.min.js" },
        { "name with ..", { { "nuvarel-qo-sdk.min.js", "var x;" }, { "../outside.txt", "x" } }, false, 0, "../outside.txt" },
    };
    const std::string installed = "an earlier archive";
    std::vector<std::map<std::string, std::string>> lists;
    for (const auto& c : cases)
        lists.push_back(c.entries);
    // All five archives come from a single Python run before the loop.
    const auto archives = zipBatch(lists);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // The state an earlier install left.
        fs::remove_all(sdkFolder());
        fs::create_directories(sdkFolder() / "survey");
        writeFile(sdkFolder() / "sdk.zip", installed);
        writeFile(sdkFolder() / "nuvarel-qo-sdk.min.js", kServedScript);
        writeFile(sdkFolder() / "survey" / "index.html", "served survey");
        QoSDKUserDefaultsHelper::saveNewMD5Value(md5Of(installed));
        QoSDKUserDefaultsHelper::saveSdkJsUrl(fileURLWithPath((sdkFolder() / "nuvarel-qo-sdk.min.js").string()));
        const auto savedBefore = defaultsFileBytes();
        const auto appSupportBefore = tree(sdkFolder().parent_path());
        const std::string& bad = archives[i];
        // Except for the wrongMD5 case, the header carries the bad archive's own MD5, so the
        // checksum passes and the failure comes from unpacking.
        auto server = serve(bad, "md5:" + (c.wrongMD5 ? md5Of("something else") : md5Of(bad)));
        platform::core::LogCapture log;
        auto outcome = check();
        ASSERT_FALSE(outcome.completed);
        ASSERT_TRUE(outcome.error);
        if (c.code) {
            EXPECT_EQ(outcome.error->domain, nv::kQoSDKDownloaderErrorDomain);
            EXPECT_EQ(outcome.error->code, c.code);
        }
        EXPECT_TRUE(log.contains("Unzip failed: ")) << c.name;
        if (c.named) {
            EXPECT_TRUE(log.contains(std::string("\"") + c.named + "\""));
        }
        EXPECT_EQ(defaultsFileBytes(), savedBefore);
        auto after = tree(sdkFolder().parent_path());
        // sdk.zip is the only file allowed to differ. It is removed on an MD5 mismatch and
        // otherwise replaced by the downloaded archive. It is patched back so the rest of the tree
        // can be compared whole.
        if (c.wrongMD5) {
            EXPECT_EQ(after.count("sdk/sdk.zip"), 0u) << "a mismatching archive is removed";
            after["sdk/sdk.zip"] = appSupportBefore.at("sdk/sdk.zip");
        } else {
            EXPECT_EQ(after["sdk/sdk.zip"], bad);
            after["sdk/sdk.zip"] = appSupportBefore.at("sdk/sdk.zip");
        }
        EXPECT_EQ(after, appSupportBefore);
        // The ".." entry must not create a file beside the sdk folder.
        EXPECT_FALSE(fs::exists(sdkFolder().parent_path() / "outside.txt"));
        // The helper still returns the earlier install's script.
        EXPECT_EQ(QoSDKHelper::getSdkJsAsString(), kServedScript);
    }
}

// HTTP failures report the client's error, download nothing and touch no installed file.
TEST_F(DownloaderTest, HTTPFailuresReportTheClientsError)
{
    struct Case {
        const char* name;
        int headStatus;
        std::function<void(httplib::Response&)> get;
        int64_t code;
        const char* descriptionPart;
        // getRequests is the number of GET requests the case expects to reach the server.
        size_t getRequests;
    };
    const std::string archive = zipBytes({ { "nuvarel-qo-sdk.min.js", kServedScript } });
    // A HEAD 404 stops before any GET. A GET 500 puts the status in the description. The last case
    // writes half the body and then returns false from the provider, cutting the response short,
    // and expects -1005.
    const std::vector<Case> cases {
        { "HEAD 404", 404, nullptr, -1011, "(404)", 0 },
        { "GET 500", 200, [](httplib::Response& res) { res.status = 500; res.set_content("server error page", "text/plain"); }, -1011, "(500)", 1 },
        { "body dropped midway", 200,
            [&](httplib::Response& res) {
                res.set_content_provider(archive.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
                    if (offset == 0)
                        sink.write(archive.data(), archive.size() / 2);
                    return false;
                });
            },
            -1005, nullptr, 1 },
    };
    // This pre-existing archive must survive every case unchanged and remain the only file in the
    // folder.
    fs::create_directories(sdkFolder());
    writeFile(sdkFolder() / "sdk.zip", "installed archive");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttplibServer http;
        std::atomic<int> gets { 0 };
        // The method test is needed because this Get handler also receives the HEAD request.
        http.server.Get("/production/sdk.zip", [&](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "HEAD") {
                res.status = c.headStatus;
                res.set_header("x-amz-meta-s3cmd-attrs", "md5:" + md5Of(archive));
                return;
            }
            ++gets;
            // c.get is null only in the HEAD 404 case, where no GET is expected to arrive.
            c.get(res);
        });
        QoSDKDownloader::setBundleOrigin(http.origin());
        auto outcome = check();
        ASSERT_FALSE(outcome.completed);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain, platform::net::NSURLErrorDomain);
        EXPECT_EQ(outcome.error->code, c.code) << outcome.error->description;
        if (c.descriptionPart) {
            EXPECT_NE(outcome.error->description.find(c.descriptionPart), std::string::npos) << outcome.error->description;
        }
        EXPECT_EQ(gets.load(), static_cast<int>(c.getRequests));
        EXPECT_EQ(readFile(sdkFolder() / "sdk.zip"), "installed archive");
        EXPECT_EQ(tree(sdkFolder()).size(), 1u);
        // No test step saves a value here, so the defaults file must still be absent after each
        // failure.
        EXPECT_EQ(defaultsFileBytes(), "");
    }
}

TEST_F(DownloaderTest, ARedirectToPlainHTTPFails)
{
    HttplibServer http;
    std::atomic<int> requests { 0 };
    http.server.Get("/.*", [&](const httplib::Request&, httplib::Response& res) { ++requests; res.set_content("x", "text/plain"); });
    test_support::NginxOptions options;
    options.tls = test_support::CertificateKind::Valid;
    // The HTTPS server answers the archive path with a 302 to the plain-HTTP server.
    options.redirects.push_back({ "/production/sdk.zip", 302, http.origin() + "/production/sdk.zip" });
    auto server = test_support::NginxFixture::start(options);
    ASSERT_TRUE(server.ok());
    QoSDKDownloader::setBundleOrigin((*server)->baseUrl());
    auto outcome = check();
    ASSERT_TRUE(outcome.error);
    // The redirect is refused with the transport-security error, and the counter shows no request
    // ever reached the plain-HTTP server.
    EXPECT_EQ(outcome.error->code, platform::net::URLErrorAppTransportSecurityRequiresSecureConnection);
    EXPECT_EQ(requests.load(), 0);
    EXPECT_FALSE(fs::exists(sdkFolder() / "sdk.zip"));
}

TEST(QoSDKHelperHeaders, MD5FromTheHeaderFields)
{
    struct Case {
        std::map<std::string, std::string> fields;
        std::optional<std::string> md5;
    };
    // The header name matches in any case. The value is split on "/". An md5 or xMD5sum field
    // gives a lower-cased value, and a later field wins. A field whose value contains ':', or that
    // has no ':' at all, gives nothing and is skipped.
    const std::vector<Case> cases {
        { {}, std::nullopt },
        { { { "X-Amz-Meta-S3cmd-Attrs", "md5:ABCdef" } }, "abcdef" },
        { { { "x-amz-meta-s3cmd-attrs", "atime:1/gid:0/md5:0A1B/mode:33188" } }, "0a1b" },
        { { { "X-Amz-Meta-S3cmd-Attrs", "md5:a:b" } }, std::nullopt },
        { { { "X-Amz-Meta-S3cmd-Attrs", "md5:first/xMD5sum:Second" } }, "second" },
        { { { "X-Amz-Meta-S3cmd-Attrs", "md5:first/md5:a:b" } }, "first" },
        { { { "X-Amz-Meta-S3cmd-Attrs", "md5" } }, std::nullopt },
        { { { "X-Amz-Meta-S3cmd-Attrs", "mode:33188/uid:0" } }, std::nullopt },
        { { { "X-Other", "md5:abc" } }, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(QoSDKHelper::getMD5ValueFromHeaders(c.fields), c.md5) << nlohmann::json(c.fields).dump();
}

TEST(QoSDKHelperVersion, TheFirstVersionOnOneLine)
{
    struct Case {
        std::string text;
        std::optional<std::string> version;
    };
    // The key matches in any case, and the first occurrence wins. An empty value counts. A space
    // after the colon does not match. A value spanning a newline is skipped for a later one. An
    // unterminated value gives nullopt.
    const std::vector<Case> cases {
        { "var a={SDK_VERSION:\"1.2.3\"}", "1.2.3" },
        { "sdk_Version:\"x\" SDK_VERSION:\"y\"", "x" },
        { "SDK_VERSION:\"\"", "" },
        { "SDK_VERSION: \"1.0\"", std::nullopt },
        { "SDK_VERSION:\"a\nb\" SDK_VERSION:\"c\"", "c" },
        { "SDK_VERSION:\"unterminated", std::nullopt },
        { "nothing here", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(QoSDKHelper::getQoSDKVersionFromString(c.text), c.version) << c.text;
    // A marker after 2 MiB of other text is still found.
    std::string big(2 * 1024 * 1024, 'x');
    big += "SDK_VERSION:\"2.0.0\"";
    EXPECT_EQ(QoSDKHelper::getQoSDKVersionFromString(big), "2.0.0");
}

TEST_F(DownloaderTest, ScriptLookups)
{
    const std::string builtIn = fileURLWithPath((home->resources() / "nuvarel-qo-sdk.min.js").string());
    const std::string current = fileURLWithPath((sdkFolder() / "nuvarel-qo-sdk.min.js").string());
    const fs::path former = home->root() / "former home" / "sdk" / "nuvarel-qo-sdk.min.js";
    struct Case {
        const char* name;
        std::optional<std::string> saved;
        bool inFolder;
        bool formerExists;
        std::string expected;
    };
    // A saved URL is used only while its file exists. If it is stale, the sdk folder's script is
    // used when present. With nothing saved, the built-in script is returned even when the folder
    // holds one.
    const std::vector<Case> cases {
        { "nothing saved, a script in the folder", std::nullopt, true, false, builtIn },
        { "saved and there", fileURLWithPath(former.string()), false, true, fileURLWithPath(former.string()) },
        { "saved into a former home, the folder has one", fileURLWithPath(former.string()), true, false, current },
        { "saved into a former home, nothing in the folder", fileURLWithPath(former.string()), false, false, builtIn },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sdkFolder());
        fs::remove_all(former.parent_path());
        (void)platform::files::UserDefaults::standard().remove(nv::kQoSDKSavedSdkJsUrlKey);
        if (c.saved)
            QoSDKUserDefaultsHelper::saveSdkJsUrl(*c.saved);
        if (c.inFolder) {
            fs::create_directories(sdkFolder());
            writeFile(sdkFolder() / "nuvarel-qo-sdk.min.js", "in folder");
        }
        if (c.formerExists) {
            fs::create_directories(former.parent_path());
            writeFile(former, "former");
        }
        EXPECT_EQ(QoSDKHelper::getSdkJsUrl(), c.expected);
    }
}

TEST_F(DownloaderTest, SurveyAndLoaderPageLookups)
{
    // Until the sdk folder has a survey, the built-in one is read.
    EXPECT_EQ(QoSDKHelper::getSdkSurveyIndexHtmlAsString(), "built-in survey");
    fs::create_directories(sdkFolder() / "survey");
    writeFile(sdkFolder() / "survey" / "index.html", "installed survey");
    EXPECT_EQ(QoSDKHelper::getSdkSurveyIndexHtmlUrl(), fileURLWithPath((sdkFolder() / "survey" / "index.html").string()));

    // The loader page comes only from bundles. A copy in the sdk folder is never used.
    const std::string loader = fileURLWithPath((home->resources() / "QoSDKResources.bundle" / "zorv_index.html").string());
    writeFile(sdkFolder() / "zorv_index.html", "never read from the folder");
    EXPECT_EQ(QoSDKHelper::getSdkJsIndexHtmlUrl(), loader);
    fs::remove(home->resources() / "QoSDKResources.bundle" / "zorv_index.html");
    // The URL found first is cached for the process, even after its file is removed. Reading the
    // text then fails because the file is gone.
    EXPECT_EQ(QoSDKHelper::getSdkJsIndexHtmlUrl(), loader) << "searched once per process";
    EXPECT_EQ(QoSDKHelper::getSdkJsIndexHtmlAsString(), std::nullopt);
    QoSDKHelper::resetStoredIndexUrlForTesting();
    EXPECT_EQ(QoSDKHelper::getSdkJsIndexHtmlUrl(), std::nullopt);
    writeFile(home->resources() / "zorv_index.html", "main bundle loader");
    // A failed search is not cached. A loader page placed later in the main bundle's resources is
    // found on the next call.
    EXPECT_EQ(QoSDKHelper::getSdkJsIndexHtmlAsString(), "main bundle loader") << "searched again while nothing was found";
}

TEST_F(DownloaderTest, ReadingTheScriptLogsItsVersionInDebugModeOnly)
{
    {
        platform::core::LogCapture log;
        EXPECT_EQ(QoSDKHelper::getSdkJsAsString(), "var NuvarelQO = { SDK_VERSION:\"1.0.0\" };");
        // In debug mode, reading the script logs its version in this exact format.
        EXPECT_TRUE(log.contains("+[QoSDKHelper logDownloadedSdkVersion:] SDK version: 1.0.0"));
    }
    nv::QoLogger::setDebugEnabled(false);
    {
        platform::core::LogCapture log;
        EXPECT_TRUE(QoSDKHelper::getSdkJsAsString());
        // Invalid UTF-8 makes the read return nullopt. With debug off, nothing is logged.
        writeFile(home->resources() / "nuvarel-qo-sdk.min.js", "\xFF\xFE not UTF-8");
        EXPECT_EQ(QoSDKHelper::getSdkJsAsString(), std::nullopt);
        EXPECT_TRUE(log.lines().empty());
    }
    nv::QoLogger::setDebugEnabled(true);
    platform::core::LogCapture log;
    // With debug on, the same failure logs an error line.
    EXPECT_EQ(QoSDKHelper::getSdkJsAsString(), std::nullopt);
    EXPECT_TRUE(log.contains("Error retrieving JS as string: "));
}

TEST_F(DownloaderTest, AFolderThatCannotBeMadeIsAlwaysLogged)
{
    nv::QoLogger::setDebugEnabled(false);
    const fs::path support = sdkFolder().parent_path();
    fs::remove_all(support);
    // A file where the Application Support folder should be means the sdk folder cannot be
    // created.
    writeFile(support, "a file in the way");
    platform::core::LogCapture log;
    EXPECT_EQ(QoSDKHelper::applicationSupportSdkDirectory(), std::nullopt);
    // This line is logged even with debug off.
    EXPECT_TRUE(log.contains("Unable to find or create application support SDK directory:\n"));
    // Lookups then fall back to the built-in script and survey.
    EXPECT_EQ(QoSDKHelper::getSdkJsUrl(), fileURLWithPath((home->resources() / "nuvarel-qo-sdk.min.js").string()));
    EXPECT_EQ(QoSDKHelper::getSdkSurveyIndexHtmlAsString(), "built-in survey");
}
