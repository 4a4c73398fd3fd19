/*
 * Keeps the extra trust anchors used by tests, derives public-key pins, records the leaf
 * certificate each TLS handshake shows, and turns a failed server-trust check into a delegate
 * challenge. The anchor list and the combined CA file live in globals under one mutex; each change
 * rewrites the file, and trustAnchorBundle() hands out its current path. sslContextCallback tags a
 * transfer's SSL context with its serial so that verifyCallback can find the Transfer through
 * bySerial and store the leaf. askTrust later reads that leaf, closes the handle and asks the
 * delegate; the answer reaches answerTrust on the network thread, which either starts the hop
 * again unverified or ends the task.
 */
#include "platform/net/SessionEngineInternal.h"

#include "platform/core/OnceCallback.h"
#include "platform/core/Strings.h"

#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace platform::net {

namespace {

// Test hooks: PEM files trusted in addition to the system's CAs.
std::mutex g_anchorsMutex;
std::vector<std::string> g_trustAnchors;
std::string g_caBundle; // system CAs plus the anchors; "" when there are no anchors
// Counts rebuilds so that each bundle gets a new file name, e.g. pid 123's second rebuild writes
// nv-net-anchors-123-2.pem.
uint64_t g_caBundleGeneration { 0 };

// The first readable file of the two candidates; null when neither is, and the bundle then holds
// the anchors alone.
const char* systemCABundle()
{
    static const char* const candidates[] = { "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt" };
    for (const char* c : candidates) {
        if (::access(c, R_OK) == 0)
            return c;
    }
    return nullptr;
}

// Caller holds g_anchorsMutex. The previous bundle file is deleted first, so with no anchors left
// nothing remains on disk and g_caBundle stays empty.
void rebuildCABundleLocked()
{
    if (!g_caBundle.empty()) {
        std::error_code ec;
        std::filesystem::remove(g_caBundle, ec);
        g_caBundle.clear();
    }
    if (g_trustAnchors.empty())
        return;
    std::string contents;
    auto readAll = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    if (const char* system = systemCABundle())
        contents = readAll(system);
    // A newline before each anchor keeps a file that lacks a final newline from running into the
    // next PEM block.
    for (const auto& anchor : g_trustAnchors) {
        contents += "\n";
        contents += readAll(anchor);
    }
    std::string path = (std::filesystem::temp_directory_path()
        / ("nv-net-anchors-" + std::to_string(::getpid()) + "-" + std::to_string(++g_caBundleGeneration) + ".pem")).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    g_caBundle = path;
}

}

std::string trustAnchorBundle()
{
    std::lock_guard lock(g_anchorsMutex);
    return g_caBundle;
}

void SessionEngine::addTrustAnchor(const std::string& pemFile)
{
    std::lock_guard lock(g_anchorsMutex);
    // A path already listed is not added twice, but the bundle is still rebuilt, so edits to an
    // anchor file are read again.
    if (std::find(g_trustAnchors.begin(), g_trustAnchors.end(), pemFile) == g_trustAnchors.end())
        g_trustAnchors.push_back(pemFile);
    rebuildCABundleLocked();
}

void SessionEngine::clearTrustAnchors()
{
    std::lock_guard lock(g_anchorsMutex);
    g_trustAnchors.clear();
    rebuildCABundleLocked();
}

// "sha256//BASE64" of a PEM certificate's public key.
std::string publicKeyPin(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio)
        return {};
    // Only the first certificate in the PEM text is read; any that follow are ignored.
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert)
        return {};
    std::string pin;
    unsigned char* der = nullptr;
    // The hash covers the DER SubjectPublicKeyInfo, not the whole certificate, so a reissued
    // certificate with the same key gives the same pin. When encoding fails, the pin stays empty.
    int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (length > 0) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(der, static_cast<size_t>(length), digest);
        pin = "sha256//" + core::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
        OPENSSL_free(der);
    }
    X509_free(cert);
    return pin;
}

namespace {

int sslExDataIndex()
{
    // Allocated once per process; the function-local static makes the first call safe from any
    // thread.
    static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}

CURLcode SessionEngine::Impl::sslContextCallback(CURL*, void* sslContext, void* user)
{
    auto* context = static_cast<SSL_CTX*>(sslContext);
    // The transfer's serial, not its address: the context may outlive the transfer.
    SSL_CTX_set_ex_data(context, sslExDataIndex(), user);
    // Keeps the verify mode libcurl already chose and only adds the callback, so verification
    // stays as strict as it was.
    SSL_CTX_set_verify(context, SSL_CTX_get_verify_mode(context), &Impl::verifyCallback);
    return CURLE_OK;
}

int SessionEngine::Impl::verifyCallback(int preverified, X509_STORE_CTX* store)
{
    NV_ASSERT_NETWORK_THREAD();
    // Only depth 0, the server's own leaf, is recorded. The callback returns OpenSSL's verdict
    // unchanged at every depth.
    if (X509_STORE_CTX_get_error_depth(store) != 0)
        return preverified;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!ssl)
        return preverified;
    auto serial = reinterpret_cast<uintptr_t>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslExDataIndex()));
    auto* impl = SessionEngine::shared().m_impl;
    auto it = impl->bySerial.find(serial);
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    // A serial no longer in bySerial means the transfer has ended, and nothing is stored.
    if (it == impl->bySerial.end() || !cert)
        return preverified;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && PEM_write_bio_X509(bio, cert)) {
        char* data = nullptr;
        long length = BIO_get_mem_data(bio, &data);
        it->second->seenCertificatePEM.assign(data, static_cast<size_t>(length));
    }
    BIO_free(bio);
    return preverified;
}

void SessionEngine::Impl::askTrust(Transfer& t)
{
    NV_ASSERT_NETWORK_THREAD();
    auto trust = std::make_shared<ServerTrust>();
    trust->host = t.url.host;
    trust->port = t.url.port;
    long verify = 0;
    curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    // Only an expired leaf maps to the bad-date error; every other verify result counts as
    // untrusted. The code is kept in trustError for the final failure.
    trust->errorCode = verify == kX509CertHasExpired ? URLErrorServerCertificateHasBadDate : URLErrorServerCertificateUntrusted;
    trust->reason = X509_verify_cert_error_string(verify);
    t.trustError = trust->errorCode;
    trust->certificatePEM = t.seenCertificatePEM;
    trust->publicKeyPin = publicKeyPin(trust->certificatePEM);
    // The handle closes before the answer arrives; answerTrust accepts an answer only while easy
    // is null and awaiting is set.
    closeEasy(t);
    t.awaiting = true;
    t.redirectResponse.reset();
    URLAuthenticationChallenge challenge;
    challenge.protectionSpace = URLProtectionSpace { trust->host, trust->port, "https", NSURLAuthenticationMethodServerTrust };
    challenge.serverTrust = trust;
    auto task = t.task;
    TaskState* key = t.state.get();
    uint64_t hop = t.hop;
    // Both callables capture `state`, which keeps the TaskState alive, so the raw `key` used for
    // lookup cannot be reused by another task before the answer is handled. The no-argument
    // callable answers with default handling.
    auto completion = core::OnceCallback<URLSessionAuthChallengeDisposition, std::optional<URLCredential>>(
        [key, hop, state = t.state](URLSessionAuthChallengeDisposition disposition, std::optional<URLCredential> credential) {
            SessionEngine::shared().post([key, hop, state, disposition, credential] {
                SessionEngine::shared().m_impl->answerTrust(key, hop, disposition, credential);
            });
        },
        [key, hop, state = t.state] {
            SessionEngine::shared().post([key, hop, state] {
                SessionEngine::shared().m_impl->answerTrust(key, hop, URLSessionAuthChallengeDisposition::PerformDefaultHandling,
                    std::nullopt);
            });
        });
    // The leaf's pin is kept so that a hop started again after UseCredential is tied to this key,
    // unless the credential names its own pin.
    t.pinnedKey = trust->publicKeyPin;
    t.session->deliver([task, challenge, completion](URLSession& s, URLSessionDelegate& d) {
        d.didReceiveChallenge(s, *task, challenge, completion);
    },
        DeliveryKind::NeedsAnswer);
}

void SessionEngine::Impl::answerTrust(TaskState* key, uint64_t hop, URLSessionAuthChallengeDisposition disposition,
    std::optional<URLCredential> credential)
{
    Transfer* t = find(key);
    // Stale answers are dropped: an earlier hop's challenge, a transfer that is gone, or one that
    // is no longer waiting.
    if (!t || t->hop != hop || !t->awaiting || t->easy)
        return;
    t->awaiting = false;
    if (disposition == URLSessionAuthChallengeDisposition::UseCredential && credential) {
        t->unverified = true;
        if (!credential->trustedPublicKeyPin.empty())
            t->pinnedKey = credential->trustedPublicKeyPin;
        t->lastActivity = core::clock().now();
        startHop(*t);
        return;
    }
    if (disposition == URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge) {
        finish(*t, makeURLError(URLErrorCancelled, t->request.url));
        return;
    }
    // Default handling, rejection and UseCredential without a credential all end here with the
    // recorded trust error.
    t->pinnedKey.clear();
    finish(*t, makeURLError(t->trustError, t->request.url));
}

}
