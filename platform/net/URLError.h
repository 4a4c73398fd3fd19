#pragma once

// The URL-loading errors: domain NSURLErrorDomain, the platform's codes and texts, the
// failing URL in userInfo (kFailingURLStringKey).

#include "platform/core/Error.h"

#include <cstdint>
#include <string>

namespace platform::net {

extern const char* const NSURLErrorDomain;
// userInfo keys: the failing URL as text; for trust failures also the host.
extern const char* const kFailingURLStringKey;

enum URLErrorCode : int64_t {
    URLErrorUnknown = -1,
    URLErrorCancelled = -999,
    URLErrorTimedOut = -1001,
    URLErrorUnsupportedURL = -1002,
    URLErrorCannotFindHost = -1003,
    URLErrorCannotConnectToHost = -1004,
    URLErrorNetworkConnectionLost = -1005,
    URLErrorHTTPTooManyRedirects = -1007,
    URLErrorResourceUnavailable = -1008,
    URLErrorCannotDecodeContentData = -1016,
    URLErrorCannotParseResponse = -1017,
    URLErrorRequestBodyStreamExhausted = -1021,
    URLErrorFileDoesNotExist = -1100,
    URLErrorFileIsDirectory = -1101,
    URLErrorNoPermissionsToReadFile = -1102,
    URLErrorDataLengthExceedsMaximum = -1103,
    URLErrorSecureConnectionFailed = -1200,
    URLErrorServerCertificateHasBadDate = -1201,
    URLErrorServerCertificateUntrusted = -1202,
    URLErrorCannotCreateFile = -3000,
    URLErrorCannotWriteToFile = -3003,
};

// The platform's text for a code ("cancelled", "The request timed out.", ...). Trust failures
// (-1201, -1202) name the host: "The certificate for this server has expired. You might be
// connecting to a server that is pretending to be “HOST” which could put your confidential
// information at risk." ("is invalid" for -1202).
std::string urlErrorDescription(int64_t code, const std::string& host = {});

// An NSURLErrorDomain error for `failingURL`; the host for trust texts is taken from it.
core::Error makeURLError(int64_t code, const std::string& failingURL);

// The URL error code for a libcurl result code (CURLcode as int). `certificateExpired` picks
// -1201 over -1202 for a failed peer verification. Every CURLcode has an answer; codes that
// mean success or that libcurl never returns for a transfer give URLErrorUnknown.
int64_t urlErrorCodeForCurlCode(int curlCode, bool certificateExpired = false);

}
