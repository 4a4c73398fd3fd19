// The facade's whole start against the tests' nginx over TLS, on real WebKit: check,
// download, unpack and load of the installed script; a second start that asks with HEAD
// only; a server without the MD5 header; and an archive whose survey page is not UTF-8.

#include "HostTestBundle.h"

#include "engagement/QoSDK.h"
#include "engagement/QoSDKDownloader.h"
#include "engagement/QoSDKHelper.h"
#include "engagement/QoSDKUserDefaultsHelper.h"
#include "engagement/QoSDKWebview.h"
#include "platform/core/Log.h"
#include "platform/files/Digest.h"
#include "platform/files/UserDefaults.h"
#include "platform/net/Reachability.h"
#include "platform/net/HTTPClient.h"
#include "platform/web/WebView.h"
#include "tests/engagement/DownloaderSupport.h"
#include "tests/support/NginxFixture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/Waits.h"

#include <gtest/gtest.h>

using namespace engagement_test;
using platform::core::Value;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test_support::kHangCap;

std::string md5Of(const std::string& bytes) { return platform::files::Digest::hex(platform::files::DigestAlgorithm::MD5, bytes); }

class FacadeInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NV_SKIP_WITHOUT_DISPLAY();
        HostTestBundle::shared().reset();
        // Clearing before the facade is created matters: the facade compares the server's MD5 with
        // the saved value on start, and a value or folder left by another test would decide
        // whether a GET follows the HEAD.
        clearInstall();
        platform::net::Reachability::reset();
        const auto* certificates = test_support::TestCertificates::shared();
        ASSERT_NE(certificates, nullptr);
        // nginx is started with CertificateKind::Valid, a certificate this test CA signs, so
        // without this step every HTTPS request to the local server would fail the TLS check.
        ASSERT_TRUE(platform::net::addTrustedCertificateFile(certificates->caFile().string()).ok());
        nv::QoSDK::setDebugEnabled(true, std::nullopt);
        sdk = nv::QoSDK::create();
    }
    void TearDown() override
    {
        nv::QoSDK::setDebugEnabled(false, std::nullopt);
        sdk.reset();
        nv::QoSDKDownloader::setBundleOrigin(nv::kQoSDKDefaultOrigin);
        // The other tests of the process run the built-in bundle.
        clearInstall();
        settle(20ms);
    }

    // The install location under the bundle's home; tests read unpacked files from here and check
    // that a refused archive leaves nothing here.
    static fs::path sdkFolder() { return HostTestBundle::shared().home() / "Library" / "Application Support" / "sdk"; }
    static void clearInstall()
    {
        fs::remove_all(sdkFolder());
        (void)platform::files::UserDefaults::standard().remove(nv::kQoSDKSavedMD5Key);
        (void)platform::files::UserDefaults::standard().remove(nv::kQoSDKSavedSdkJsUrlKey);
    }

    // HTTPS nginx serving the archive at the bundle address, with the MD5 header or without.
    std::unique_ptr<test_support::NginxFixture> serve(const std::string& archive, bool withMD5)
    {
        test_support::NginxOptions options;
        options.tls = test_support::CertificateKind::Valid;
        // The header's md5 field carries the hex MD5 of exactly these archive bytes; without it
        // the facade has no value to compare, which the second test relies on to make every start
        // download.
        if (withMD5)
            options.extraServerConfig = "location = /production/sdk.zip { add_header x-amz-meta-s3cmd-attrs \"mode:33188/md5:"
                + md5Of(archive) + "/mtime:1700000000\" always; }\n";
        auto started = test_support::NginxFixture::start(options);
        // On a failed start the test is marked failed and nullptr is returned, so callers check
        // the result with ASSERT_TRUE before using it.
        if (!started) {
            ADD_FAILURE() << started.error().description;
            return nullptr;
        }
        auto server = std::move(*started);
        // The archive is written before the bundle origin points at this server, so the facade's
        // first HEAD already finds it.
        server->writeFile("/production/sdk.zip", archive);
        nv::QoSDKDownloader::setBundleOrigin(server->baseUrl());
        return server;
    }
    // Each logged request becomes "METHOD uri status", for example "HEAD /production/sdk.zip 200";
    // the list is taken once count entries are logged or kHangCap passes, so a missing request
    // shows as an unequal list rather than a hang.
    static std::vector<std::string> requests(const test_support::NginxFixture& server, size_t count)
    {
        std::vector<std::string> lines;
        for (const auto& entry : server.waitForRequests(count, kHangCap))
            lines.push_back(entry.method + " " + entry.uri + " " + std::to_string(entry.status));
        return lines;
    }

    // Starts and waits for the completion's first answer (a later start answers the
    // completion it replaces with false).
    bool start(const std::string& tag)
    {
        // answers is shared by the lambda and not captured by reference, because the completion
        // can still be called after start returns, for example with false when a later start
        // replaces it.
        auto answers = std::make_shared<std::vector<bool>>();
        sdk->initWithQOTag(tag, [answers](bool loaded) { answers->push_back(loaded); });
        // On timeout nothing is appended to completions and start returns false; only the first
        // answer counts, later ones stay in answers.
        bool answered = waitUntil([&] { return !answers->empty(); }, kHangCap);
        if (answered)
            completions.push_back(answers->front());
        return answered && answers->front();
    }
    platform::web::WebView& view() { return *sdk->qoSdkWebView()->sdkWebView(); }
    Value waitForCalls(const std::string& mark, size_t count)
    {
        Value list;
        waitUntil(
            [&] {
                // The list is read again on each poll because the page records calls on its own
                // schedule; if count is never reached the last list read is returned for the
                // caller's comparison to fail on.
                list = recordedCalls(view(), mark);
                return list.asList()->size() >= count;
            },
            kHangCap);
        return list;
    }

    std::shared_ptr<nv::QoSDK> sdk;
    std::vector<bool> completions;
    platform::core::LogCapture log;
};

TEST_F(FacadeInstallTest, AStartDownloadsUnpacksAndLoadsTheInstalledScriptAndASecondAsksWithHeadOnly)
{
    const std::string mark = "served-" + HostTestBundle::shared().mark();
    const std::string script = HostTestBundle::recordingScript(mark);
    // The archive holds the script at its root and a survey page in a subfolder; both must appear
    // unpacked under sdkFolder.
    const std::string archive = downloader_test::zipBytes({ { "nuvarel-qo-sdk.min.js", script }, { "survey/index.html", "served survey" } });
    auto server = serve(archive, true);
    ASSERT_TRUE(server);

    // No MD5 is saved yet, so this first start sends a HEAD and then a GET.
    ASSERT_TRUE(start("tag"));
    EXPECT_EQ(requests(*server, 2), (std::vector<std::string> { "HEAD /production/sdk.zip 200", "GET /production/sdk.zip 200" }));
    EXPECT_EQ(test_support::readFile(sdkFolder() / "nuvarel-qo-sdk.min.js"), script);
    EXPECT_EQ(test_support::readFile(sdkFolder() / "survey" / "index.html"), "served survey");
    // The saved script URL is the file URL of the unpacked script, which is what later starts load
    // instead of the built-in bundle.
    const std::string scriptURL = platform::files::fileURLWithPath((sdkFolder() / "nuvarel-qo-sdk.min.js").string());
    EXPECT_EQ(nv::QoSDKUserDefaultsHelper::getSavedMD5Value(), md5Of(archive));
    EXPECT_EQ(nv::QoSDKUserDefaultsHelper::getSavedSdkJsURL(), scriptURL);
    // The installed script ran the load, not the built-in one.
    EXPECT_EQ(callNames(waitForCalls(mark, 1)), std::vector<std::string> { "initialize" });
    // The built-in bundle records under the shared mark, so an empty list there shows that only
    // the served script ran.
    EXPECT_EQ(recordedCalls(view(), HostTestBundle::shared().mark()).asList()->size(), 0u);

    // A second start: the MD5 is unchanged, so one HEAD and a load of the installed script.
    ASSERT_TRUE(start("tag"));
    // Request lists are cumulative: three in total, the third a HEAD, and an access log of three
    // entries confirms no GET followed it.
    auto second = requests(*server, 3);
    EXPECT_EQ(second.back(), "HEAD /production/sdk.zip 200");
    EXPECT_EQ(server->accessLog().size(), 3u);
    EXPECT_TRUE(log.contains("Available version is already downloaded!, " + md5Of(archive)));
    // Both loads ran in the same view, so the served script's calls add up to two initialize
    // calls.
    EXPECT_EQ(callNames(waitForCalls(mark, 2)), (std::vector<std::string> { "initialize", "initialize" }));
    EXPECT_EQ(completions, (std::vector<bool> { true, true }));
}

TEST_F(FacadeInstallTest, WithoutTheMD5HeaderEveryStartDownloadsAndLoadsWhatItInstalled)
{
    // A saved MD5 is planted first, so the check below shows that a start against a server without
    // the header leaves no MD5 saved.
    nv::QoSDKUserDefaultsHelper::saveNewMD5Value(std::string("0123"));
    const std::string firstMark = "first-" + HostTestBundle::shared().mark();
    auto server = serve(downloader_test::zipBytes({ { "nuvarel-qo-sdk.min.js", HostTestBundle::recordingScript(firstMark) } }), false);
    ASSERT_TRUE(server);
    ASSERT_TRUE(start("tag"));
    EXPECT_EQ(requests(*server, 2), (std::vector<std::string> { "HEAD /production/sdk.zip 200", "GET /production/sdk.zip 200" }));
    EXPECT_FALSE(nv::QoSDKUserDefaultsHelper::getSavedMD5Value().has_value());
    EXPECT_EQ(callNames(waitForCalls(firstMark, 1)), std::vector<std::string> { "initialize" });

    // The server now has another archive: the next start fetches it again and loads it.
    const std::string secondMark = "second-" + HostTestBundle::shared().mark();
    // Same path, new bytes; with no MD5 to compare, the next start fetches and loads them.
    server->writeFile("/production/sdk.zip", downloader_test::zipBytes({ { "nuvarel-qo-sdk.min.js", HostTestBundle::recordingScript(secondMark) } }));
    ASSERT_TRUE(start("tag"));
    // Cumulative again: two requests from each start.
    EXPECT_EQ(requests(*server, 4),
        (std::vector<std::string> { "HEAD /production/sdk.zip 200", "GET /production/sdk.zip 200", "HEAD /production/sdk.zip 200",
            "GET /production/sdk.zip 200" }));
    EXPECT_EQ(callNames(waitForCalls(secondMark, 1)), std::vector<std::string> { "initialize" });
    EXPECT_FALSE(nv::QoSDKUserDefaultsHelper::getSavedMD5Value().has_value());
}

TEST_F(FacadeInstallTest, AnArchiveWhoseSurveyPageIsNotUTF8IsRefusedAndTheBuiltInBundleLoads)
{
    const std::string mark = "served-" + HostTestBundle::shared().mark();
    // The survey page contains bytes that are not valid UTF-8, while the script itself is fine.
    auto server = serve(downloader_test::zipBytes({ { "nuvarel-qo-sdk.min.js", HostTestBundle::recordingScript(mark) },
                            { "survey/index.html", "<p>Caf\xE9 cr\xE8me</p>" }, { "survey/survey.js", "var Survey = {};" } }),
        true);
    ASSERT_TRUE(server);
    // The start still answers true because the built-in bundle loads after the archive is refused.
    ASSERT_TRUE(start("tag"));
    // Both HEAD and GET happen; the refusal comes only when the archive is unpacked.
    EXPECT_EQ(requests(*server, 2).size(), 2u);
    EXPECT_TRUE(log.contains("-[QoSDK onDownloadFailed:] Entry \"survey/index.html\": not UTF-8 text"));
    // Nothing of it was installed or recorded.
    EXPECT_FALSE(fs::exists(sdkFolder() / "nuvarel-qo-sdk.min.js"));
    EXPECT_FALSE(fs::exists(sdkFolder() / "survey"));
    EXPECT_FALSE(nv::QoSDKUserDefaultsHelper::getSavedMD5Value().has_value());
    EXPECT_FALSE(nv::QoSDKUserDefaultsHelper::getSavedSdkJsURL().has_value());
    // The shared mark is the built-in bundle's, so one initialize there is the fallback load.
    EXPECT_EQ(callNames(waitForCalls(HostTestBundle::shared().mark(), 1)), std::vector<std::string> { "initialize" });
    EXPECT_EQ(recordedCalls(view(), mark).asList()->size(), 0u);
}

}
