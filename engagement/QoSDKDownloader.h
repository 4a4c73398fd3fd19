#pragma once

// Keeps the installed engagement bundle up to date: a HEAD request for the archive's MD5,
// and when it differs from the saved one, a download into the SDK folder's "sdk.zip", its
// MD5 checked against the download's header, unpacked whole into staging, and swapped in;
// then the MD5 and the script's URL are saved. Every `update` is an independent check that
// reports its own outcome to the delegate on the main queue.
//
// Threads: update() from any thread (the main thread in the app). HTTP callbacks and the
// outcome run on the main queue; the MD5 check and unpacking run on one serial worker queue
// ("com.nuvarelmobile.QoSDK.unpack"). The bundle address is ORIGIN + "/production/sdk.zip",
// read at each request.

#include "platform/archive/ZipArchive.h"
#include "platform/core/Error.h"
#include "platform/core/Queue.h"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform::net {
class HTTPClient;
}

namespace nv {

inline constexpr const char* kQoSDKDownloaderErrorDomain = "QoSDK.QoSDKDownloader";
inline constexpr const char* kQoSDKDefaultOrigin = "https://qo.nuvarel.example";
inline constexpr const char* kQoSDKBundlePath = "/production/sdk.zip";

enum QoSDKDownloaderErrorCode : int64_t {
    QoSDKDownloaderErrorAlreadyDownloaded = -2, // "Available version is already downloaded!, %@"
    QoSDKDownloaderErrorDigestMismatch = -3,    // "Downloaded archive does not match its MD5: %@"
    QoSDKDownloaderErrorScriptMissing = -4,     // no top-level UTF-8 nuvarel-qo-sdk.min.js
    QoSDKDownloaderErrorSurveyPageUnreadable = -5, // survey/index.html present but not UTF-8
};

class QoSDKDownloaderDelegate {
public:
    virtual ~QoSDKDownloaderDelegate();
    virtual void onDownloadCompleted() { }
    // The HTTP client's error, a QoSDK.QoSDKDownloader error, the extractor's error, or none.
    virtual void onDownloadFailed(const std::optional<platform::core::Error>&) { }
};

class QoSDKDownloader : public platform::archive::ZipArchiveDelegate,
                        public std::enable_shared_from_this<QoSDKDownloader> {
public:
    static std::shared_ptr<QoSDKDownloader> sharedDownloader();

    // Scheme, host and port of the bundle address (the app's --qo-origin); any thread.
    static void setBundleOrigin(std::string origin);
    static std::string bundleOrigin();
    static std::string bundleURL();

    void update();
    void checkUpdateHeader();
    void startDownload();

    std::shared_ptr<QoSDKDownloaderDelegate> delegateQoSDKDownloader() const;
    void setDelegateQoSDKDownloader(std::weak_ptr<QoSDKDownloaderDelegate>);

    void zipArchiveDidUnzipArchiveAtPath(const std::string& path, const std::string& unzippedPath) override;

    // Internal.
    QoSDKDownloader();
    ~QoSDKDownloader() override;

private:
    void install(const std::string& archivePath, std::optional<std::string> md5);
    void deliverCompleted();
    void deliverFailed(std::optional<platform::core::Error>);

    std::shared_ptr<platform::net::HTTPClient> m_dataSession;
    std::shared_ptr<platform::net::HTTPClient> m_downloadSession;
    std::shared_ptr<platform::core::Queue> m_unpackQueue;
    mutable std::mutex m_mutex;
    std::weak_ptr<QoSDKDownloaderDelegate> m_delegate;
};

}
