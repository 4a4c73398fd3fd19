/*
 * Checks the remote engagement bundle against the MD5 saved from the last install and, when they
 * differ or the installed script is gone, downloads, verifies, unpacks and swaps in the new
 * bundle. Control runs from update to checkUpdateHeader (HEAD), then to startDownload, then to
 * install on the serial unpack queue, and ends in deliverCompleted or deliverFailed on the main
 * queue. The bundle origin is one process-wide value behind its own mutex, and the delegate is
 * held weakly behind m_mutex. Every step captures a shared_ptr to the downloader, so it must be
 * owned by a shared_ptr, as sharedDownloader's is, and it stays alive until its last callback has
 * run.
 */
#include "engagement/QoSDKDownloader.h"

#include "engagement/QoLogger.h"
#include "engagement/QoSDKHelper.h"
#include "engagement/QoSDKUserDefaultsHelper.h"
#include "platform/files/Digest.h"
#include "platform/files/FileManager.h"
#include "platform/files/MainBundle.h"
#include "platform/net/HTTPClient.h"

namespace nv {

using platform::archive::ZipArchive;
using platform::core::Error;
using platform::files::FileManager;

QoSDKDownloaderDelegate::~QoSDKDownloaderDelegate() = default;

namespace {

// A function-local static, so the mutex exists on first use whatever the order of static
// initialization across files.
std::mutex& originMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Starts as kQoSDKDefaultOrigin; every read and write goes through originMutex.
std::string& originValue()
{
    static std::string origin = kQoSDKDefaultOrigin;
    return origin;
}

Error downloaderError(QoSDKDownloaderErrorCode code, std::string description)
{
    return Error(kQoSDKDownloaderErrorDomain, code, std::move(description));
}

// The header fields as the platform prints a dictionary.
std::string describeHeaders(const std::map<std::string, std::string>& fields)
{
    // Example: {"Etag": "x"} gives an opening brace line, one indented line "Etag" = "x"; and a
    // closing brace.
    std::string text = "{\n";
    for (const auto& [name, value] : fields)
        text += "    \"" + name + "\" = \"" + value + "\";\n";
    return text + "}";
}

// Whether the script of the install the saved values describe is still there.
bool installedScriptPresent()
{
    // The saved script URL is tried first. When it is not a file URL or names no regular file, the
    // script's name in the SDK folder is checked, so an install whose saved URL went stale still
    // counts if the file is in the folder.
    if (auto saved = QoSDKUserDefaultsHelper::getSavedSdkJsURL()) {
        if (auto path = platform::files::pathFromFileURL(*saved); path && FileManager::regularFileAttributes(*path).ok())
            return true;
    }
    if (auto folder = QoSDKHelper::applicationSupportSdkDirectory())
        return FileManager::regularFileAttributes(*folder + "/" + kQoSdkScriptFileName).ok();
    return false;
}

}

// Built with make_shared so shared_from_this works in checkUpdateHeader and startDownload; the
// language initializes the static once, even with concurrent first calls.
std::shared_ptr<QoSDKDownloader> QoSDKDownloader::sharedDownloader()
{
    static std::shared_ptr<QoSDKDownloader> shared = std::make_shared<QoSDKDownloader>();
    return shared;
}

// Separate clients serve the HEAD check and the file download; the serial queue keeps two installs
// from unpacking into the SDK folder at the same time.
QoSDKDownloader::QoSDKDownloader()
    : m_dataSession(platform::net::HTTPClient::make())
    , m_downloadSession(platform::net::HTTPClient::make())
    , m_unpackQueue(platform::core::makeSerialQueue("com.nuvarelmobile.QoSDK.unpack"))
{
}

QoSDKDownloader::~QoSDKDownloader() = default;

void QoSDKDownloader::setBundleOrigin(std::string origin)
{
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    std::lock_guard lock(originMutex());
    originValue() = std::move(origin);
}

std::string QoSDKDownloader::bundleOrigin()
{
    std::lock_guard lock(originMutex());
    return originValue();
}

// startDownload reads this again, so an origin changed after the HEAD request was sent takes
// effect for the download.
std::string QoSDKDownloader::bundleURL() { return bundleOrigin() + kQoSDKBundlePath; }

void QoSDKDownloader::update() { checkUpdateHeader(); }

void QoSDKDownloader::checkUpdateHeader()
{
    // The strong copy in both callbacks keeps the downloader alive until the HEAD request answers;
    // shared_from_this throws std::bad_weak_ptr if no shared_ptr owns this object.
    auto self = shared_from_this();
    m_dataSession->HEAD(
        bundleURL(),
        [self](const std::shared_ptr<platform::net::URLSessionTask>& task) {
            const auto response = task->response();
            // A missing response is treated as one with no headers, which yields no MD5 and so
            // leads to a download.
            const auto fields = response ? response->allHeaderFields : std::map<std::string, std::string> {};
            QoLogger::logFrom("-[QoSDKDownloader checkUpdateHeader]", "HEADERS: %@", describeHeaders(fields));
            const auto md5 = QoSDKHelper::getMD5ValueFromHeaders(fields);
            const auto saved = QoSDKUserDefaultsHelper::getSavedMD5Value();
            // Only a header MD5 equal to the saved one can stop here. A missing header, no saved
            // value or a different value all fall through to startDownload, and equal values with
            // the script gone also download again.
            if (md5 && saved && *md5 == *saved) {
                if (installedScriptPresent()) {
                    QoLogger::logFrom("-[QoSDKDownloader checkUpdateHeader]", "Available version is already downloaded!, %@", *md5);
                    // Already downloaded is reported through the failure callback; a delegate
                    // tells it apart by its domain and code.
                    self->deliverFailed(downloaderError(QoSDKDownloaderErrorAlreadyDownloaded,
                        platform::core::formatLog("Available version is already downloaded!, %@",
                            std::array { platform::core::LogArgument(*md5) })));
                    return;
                }
                QoLogger::logFrom("-[QoSDKDownloader checkUpdateHeader]", "Installed script missing, downloading %@ again", *md5);
            }
            self->startDownload();
        },
        [self](const std::shared_ptr<platform::net::URLSessionTask>&, const Error& error) {
            QoLogger::logFrom("-[QoSDKDownloader checkUpdateHeader]", "Error: %@", error.description);
            self->deliverFailed(error);
        });
}

void QoSDKDownloader::startDownload()
{
    auto self = shared_from_this();
    platform::net::URLRequest request;
    request.url = bundleURL();
    m_downloadSession->downloadTaskWithRequest(
        request,
        [](const std::string&, const platform::net::URLResponse& response) -> std::string {
            auto folder = QoSDKHelper::applicationSupportSdkDirectory();
            if (!folder)
                return {};
            const std::string destination = *folder + "/" + kQoSdkArchiveFileName;
            if (response.statusCode == 200) {
                if (auto removed = FileManager::removeItem(destination); !removed)
                    QoLogger::logFrom("-[QoSDKDownloader startDownload]", "File deletion error: %@", removed.error().description);
            }
            return destination;
        },
        [self](const std::optional<platform::net::URLResponse>& response, const std::optional<std::string>& filePath,
            const std::optional<Error>& error) {
            QoLogger::logFrom("-[QoSDKDownloader startDownload]", "File downloaded to: %@",
                filePath ? std::optional<std::string>(platform::files::fileURLWithPath(*filePath)) : std::nullopt);
            // A missing file path with no error is reported as a failure whose error is none.
            if (error || !filePath) {
                self->deliverFailed(error);
                return;
            }
            // The MD5 that install checks comes from this GET's headers, not from the earlier
            // HEAD, so the archive is verified against the answer that delivered it.
            auto md5 = QoSDKHelper::getMD5ValueFromHeaders(response ? response->allHeaderFields : std::map<std::string, std::string> {});
            const std::string archive = *filePath;
            // Hashing and unpacking move off the main queue; the archive path and MD5 are captured
            // by value.
            self->m_unpackQueue->async([self, archive, md5] { self->install(archive, md5); });
        });
}

// On the unpack queue: check, unpack into staging, swap in; then record on the main queue.
void QoSDKDownloader::install(const std::string& archivePath, std::optional<std::string> md5)
{
    // Every failure below leaves through here: it is logged on the unpack queue and delivered on
    // the main queue, like the other outcomes.
    auto fail = [this](Error error) {
        QoLogger::logFrom("-[QoSDKDownloader startDownload]", "Unzip failed: %@", error.description);
        auto self = shared_from_this();
        platform::core::mainQueue()->async([self, error] { self->deliverFailed(error); });
    };
    auto folder = QoSDKHelper::applicationSupportSdkDirectory();
    // Reported with NSCocoaErrorDomain and code 4, not in the downloader's own domain.
    if (!folder)
        return fail(Error("NSCocoaErrorDomain", 4, "No SDK folder to unpack into"));
    // A swap that a crash interrupted is put right before staging is used again in the same
    // folder.
    ZipArchive::repairInterruptedInstall(*folder);

    // Without an MD5 in the download's headers, the archive is installed unchecked. On a mismatch
    // the archive is deleted so it is not reused.
    if (md5) {
        auto actual = platform::files::Digest::hexOfFile(platform::files::DigestAlgorithm::MD5, archivePath);
        if (!actual || *actual != *md5) {
            (void)FileManager::removeItem(archivePath);
            return fail(downloaderError(QoSDKDownloaderErrorDigestMismatch,
                "Downloaded archive does not match its MD5: " + *md5));
        }
    }

    // The bundle is unpacked beside the live install, and the live files stay untouched until
    // installStaging. Each validation failure below therefore discards staging and keeps the
    // previous bundle.
    auto staging = ZipArchive::unzipToStaging(archivePath, *folder);
    if (!staging)
        return fail(staging.error());
    const std::string script = *staging + "/" + kQoSdkScriptFileName;
    auto record = FileManager::linkAttributes(script);
    const char* problem = nullptr;
    // Anything but a regular file at the script's name, or a script that is not valid UTF-8,
    // refuses the whole archive.
    if (!record || !record->isRegular())
        problem = "missing at the top level";
    else if (!QoSDKHelper::readUTF8File(script).ok())
        problem = "not UTF-8 text";
    if (problem) {
        ZipArchive::discardStaging(*staging);
        return fail(downloaderError(QoSDKDownloaderErrorScriptMissing,
            std::string("Entry \"") + kQoSdkScriptFileName + "\": " + problem));
    }
    // A survey page is optional, but one the survey screen could not read is refused too.
    const std::string surveyPage = *staging + "/" + kQoSdkSurveyPagePath;
    if (auto page = FileManager::linkAttributes(surveyPage); page && page->isRegular() && !QoSDKHelper::readUTF8File(surveyPage).ok()) {
        ZipArchive::discardStaging(*staging);
        return fail(downloaderError(QoSDKDownloaderErrorSurveyPageUnreadable,
            std::string("Entry \"") + kQoSdkSurveyPagePath + "\": not UTF-8 text"));
    }
    // New values are saved only after a successful swap. A failure here keeps the old saved MD5,
    // so the next update compares unequal and tries again.
    if (auto installed = ZipArchive::installStaging(*staging, *folder); !installed)
        return fail(installed.error());
    zipArchiveDidUnzipArchiveAtPath(archivePath, *folder);
    QoLogger::logFrom("-[QoSDKDownloader startDownload]", "Unzip successful: %d", 1);

    const std::string scriptURL = platform::files::fileURLWithPath(*folder + "/" + kQoSdkScriptFileName);
    auto self = shared_from_this();
    // Both values are saved before the completion notice, so a delegate that reads the saved
    // script URL sees the new one. A download without an MD5 removes the saved one, and the next
    // check then downloads again because there is nothing to compare.
    platform::core::mainQueue()->async([self, md5, scriptURL] {
        QoLogger::logFrom("-[QoSDKDownloader startDownload]", "Save md5 value: %@", md5);
        QoSDKUserDefaultsHelper::saveNewMD5Value(md5);
        QoSDKUserDefaultsHelper::saveSdkJsUrl(scriptURL);
        self->deliverCompleted();
    });
}

// Called directly from install after the swap, with the archive path and the SDK folder; it only
// logs.
void QoSDKDownloader::zipArchiveDidUnzipArchiveAtPath(const std::string& path, const std::string& unzippedPath)
{
    QoLogger::logFrom("-[QoSDKDownloader zipArchiveDidUnzipArchiveAtPath:zipInfo:unzippedPath:]",
        "zipArchiveDidUnzipArchiveAtPath: %@, unzipped path: %@", path, unzippedPath);
}

// Locks only to turn the weak pointer into a strong one; returns none once the delegate is gone.
std::shared_ptr<QoSDKDownloaderDelegate> QoSDKDownloader::delegateQoSDKDownloader() const
{
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

void QoSDKDownloader::setDelegateQoSDKDownloader(std::weak_ptr<QoSDKDownloaderDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

// The delegate is called after m_mutex has been released, so it may set a new delegate from inside
// its callback.
void QoSDKDownloader::deliverCompleted()
{
    if (auto delegate = delegateQoSDKDownloader())
        delegate->onDownloadCompleted();
}

void QoSDKDownloader::deliverFailed(std::optional<Error> error)
{
    if (auto delegate = delegateQoSDKDownloader())
        delegate->onDownloadFailed(error);
}

}
