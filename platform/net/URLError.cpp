/*
 * Turns libcurl failures into errors in the NSURLErrorDomain. urlErrorCodeForCurlCode maps a
 * CURLcode to one of the platform's negative codes, and urlErrorDescription gives that code's
 * fixed text. makeURLError builds the core::Error from the text and stores the failing URL under
 * kFailingURLStringKey. For the two certificate-trust codes the text names a host, which
 * makeURLError parses out of the failing URL with libcurl's URL API. The functions share no state,
 * so a caller maps a curl result first and then passes the code to makeURLError.
 */
#include "platform/net/URLError.h"

#include <curl/curl.h>

namespace platform::net {

// The domain string makeURLError puts on every error it builds, so callers can test an error's
// domain against this value.
const char* const NSURLErrorDomain = "NSURLErrorDomain";
// The one userInfo key makeURLError sets. Its value is the failing URL exactly as passed in, not
// parsed or normalised.
const char* const kFailingURLStringKey = "NSErrorFailingURLStringKey";

namespace {

std::string hostOf(const std::string& url)
{
    CURLU* u = curl_url();
    std::string host;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* h = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
            host = h;
            curl_free(h);
        }
    }
    // The handle is freed on both the success and failure paths. h is freed with curl_free right
    // after copying because libcurl allocated it.
    curl_url_cleanup(u);
    return host;
}

}

std::string urlErrorDescription(int64_t code, const std::string& host)
{
    // The two fragments that wrap the host in the trust-failure texts. They are static so both
    // certificate cases share them.
    static const char* const risk = ". You might be connecting to a server that is pretending to be \xE2\x80\x9C";
    static const char* const riskEnd = "\xE2\x80\x9D which could put your confidential information at risk.";
    // Codes with no case, URLErrorUnknown among them, fall to the default, so -1 yields "unknown
    // error". The host argument is ignored by every case except the two certificate ones.
    switch (code) {
    case URLErrorCancelled: return "cancelled";
    case URLErrorTimedOut: return "The request timed out.";
    case URLErrorUnsupportedURL: return "unsupported URL";
    case URLErrorCannotFindHost: return "A server with the specified hostname could not be found.";
    case URLErrorCannotConnectToHost: return "Could not connect to the server.";
    case URLErrorNetworkConnectionLost: return "The network connection was lost.";
    case URLErrorHTTPTooManyRedirects: return "too many HTTP redirects";
    case URLErrorResourceUnavailable: return "resource unavailable";
    case URLErrorCannotDecodeContentData: return "cannot decode content data";
    case URLErrorCannotParseResponse: return "cannot parse response";
    case URLErrorRequestBodyStreamExhausted: return "request body stream exhausted";
    case URLErrorFileDoesNotExist: return "The requested URL was not found on this server.";
    case URLErrorFileIsDirectory: return "file is directory";
    case URLErrorNoPermissionsToReadFile: return "The file couldn\xE2\x80\x99t be opened because you don\xE2\x80\x99t have permission to view it.";
    case URLErrorDataLengthExceedsMaximum: return "resource exceeds maximum size";
    case URLErrorSecureConnectionFailed: return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case URLErrorServerCertificateHasBadDate:
        // With host "example.com" this yields the expired sentence, then the risk fragment, then
        // example.com, then the closing fragment, as one string. An empty host leaves nothing
        // between the two fragments.
        return std::string("The certificate for this server has expired") + risk + host + riskEnd;
    case URLErrorServerCertificateUntrusted:
        return std::string("The certificate for this server is invalid") + risk + host + riskEnd;
    case URLErrorCannotCreateFile: return "cannot create file";
    case URLErrorCannotWriteToFile: return "cannot write file";
    default: return "unknown error";
    }
}

// The failing URL is parsed only to feed the description, while userInfo keeps the full URL. If
// the URL cannot be parsed the error is still made, and only the trust texts lose their host.
core::Error makeURLError(int64_t code, const std::string& failingURL)
{
    core::Value::Map info;
    info[kFailingURLStringKey] = failingURL;
    return core::Error(NSURLErrorDomain, code, urlErrorDescription(code, hostOf(failingURL)), std::move(info));
}

// Groups libcurl results into the nearest URL error. Resolve failures become -1003, connect
// failures -1004, breaks during a transfer -1005, TLS setup problems -1200 and rejected
// certificates -1202. Only CURLE_PEER_FAILED_VERIFICATION looks at certificateExpired: with true
// it gives -1201, with false -1202.
int64_t urlErrorCodeForCurlCode(int curlCode, bool certificateExpired)
{
    // The int is cast to CURLcode so the cases can name enumerators. An int that matches no listed
    // case passes through the switch to the final return.
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
        return URLErrorUnsupportedURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return URLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
    case CURLE_NO_CONNECTION_AVAILABLE:
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_PROXY:
        return URLErrorCannotConnectToHost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_FTP_BAD_FILE_LIST:
    case CURLE_RTSP_CSEQ_ERROR:
    case CURLE_RTSP_SESSION_ERROR:
        return URLErrorCannotParseResponse;
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    // Partial files, empty replies and send or receive errors are reported as a lost connection
    // (-1005), not as a parse failure.
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_UPLOAD_FAILED:
        return URLErrorNetworkConnectionLost;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_FTP_ACCEPT_TIMEOUT:
        return URLErrorTimedOut;
    case CURLE_TOO_MANY_REDIRECTS:
        return URLErrorHTTPTooManyRedirects;
    case CURLE_BAD_CONTENT_ENCODING:
        return URLErrorCannotDecodeContentData;
    case CURLE_ABORTED_BY_CALLBACK:
        return URLErrorCancelled;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
        return URLErrorSecureConnectionFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
        // The caller-supplied flag is the only thing that separates -1201 from -1202 for this
        // code.
        return certificateExpired ? URLErrorServerCertificateHasBadDate : URLErrorServerCertificateUntrusted;
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return URLErrorServerCertificateUntrusted;
    case CURLE_FILE_COULDNT_READ_FILE:
    case CURLE_TFTP_NOTFOUND:
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_FTP_COULDNT_RETR_FILE:
        return URLErrorFileDoesNotExist;
    // Login and authentication refusals join access denials under -1102, whose text speaks of
    // missing permission to view the file.
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_TFTP_PERM:
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
        return URLErrorNoPermissionsToReadFile;
    case CURLE_FILESIZE_EXCEEDED:
        return URLErrorDataLengthExceedsMaximum;
    case CURLE_WRITE_ERROR:
        return URLErrorCannotWriteToFile;
    // CURLE_OK and every code listed below map to URLErrorUnknown, whose text is "unknown error".
    // A caller that passes a success code still gets a failure code back.
    case CURLE_OK:
    case CURLE_FAILED_INIT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_WEIRD_PASS_REPLY:
    case CURLE_FTP_COULDNT_SET_TYPE:
    case CURLE_OBSOLETE20:
    case CURLE_QUOTE_ERROR:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_OBSOLETE24:
    case CURLE_READ_ERROR:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_OBSOLETE29:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_COULDNT_USE_REST:
    case CURLE_OBSOLETE32:
    case CURLE_RANGE_ERROR:
    case CURLE_HTTP_POST_ERROR:
    case CURLE_BAD_DOWNLOAD_RESUME:
    case CURLE_LDAP_CANNOT_BIND:
    case CURLE_LDAP_SEARCH_FAILED:
    case CURLE_OBSOLETE40:
    case CURLE_FUNCTION_NOT_FOUND:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OBSOLETE44:
    case CURLE_OBSOLETE46:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_SETOPT_OPTION_SYNTAX:
    case CURLE_OBSOLETE50:
    case CURLE_OBSOLETE51:
    case CURLE_OBSOLETE57:
    case CURLE_OBSOLETE62:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_REMOTE_DISK_FULL:
    case CURLE_TFTP_ILLEGAL:
    case CURLE_TFTP_UNKNOWNID:
    case CURLE_REMOTE_FILE_EXISTS:
    case CURLE_TFTP_NOSUCHUSER:
    case CURLE_OBSOLETE75:
    case CURLE_OBSOLETE76:
    case CURLE_SSH:
    case CURLE_AGAIN:
    case CURLE_FTP_PRET_FAILED:
    case CURLE_CHUNK_FAILED:
    case CURLE_RECURSIVE_API_CALL:
    case CURLE_UNRECOVERABLE_POLL:
    case CURL_LAST:
        return URLErrorUnknown;
    }
    // Reached for an int that matches none of the cases, so the function returns a code for any
    // input.
    return URLErrorUnknown;
}

}
