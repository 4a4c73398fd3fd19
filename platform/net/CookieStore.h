#pragma once

// The cookie store all URL sessions share (RFC 6265). Sessions hand it every response's
// Set-Cookie values with the response URL (redirect responses too) and ask it for the Cookie
// header of every request they send.
//
// - Set-Cookie: Domain, Path, Expires, Max-Age (wins over Expires wherever it stands), Secure,
//   HttpOnly; SameSite is kept as sent. A Domain that is a public suffix (libpsl) or that the
//   request host does not domain-match refuses the cookie, except a Domain equal to the host
//   itself, which gives a host-only cookie.
// - Secure cookies go only to https URLs; only http and https URLs have cookies.
// - Caps: name and value over 4096 bytes refuse the cookie; beyond 50 cookies for a site
//   (registrable domain) or 3000 in all, the oldest are evicted.
// - Times are the process clock's wall time, so expiry follows the virtual clock in tests.
// - Cookie header: "name=value" pairs joined by "; ", longer paths first, then older ones.
// - Persistent cookies live in a file (0600, replaced atomically after each change to them),
//   read at first use. The shared store's file is HOME/Library/Cookies/Cookies.json; when the
//   container has no home it keeps cookies in memory only.
// Every method may be called from any thread.

#include "platform/core/Result.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::net {

struct Cookie {
    std::string name;
    std::string value;
    std::string domain; // lower case, no leading dot
    std::string path;
    bool hostOnly { true };
    bool secure { false };
    bool httpOnly { false };
    bool persistent { false };
    std::string sameSite;             // as sent, "" when absent
    int64_t expires { 0 };            // seconds since 1970 (wall time), persistent cookies only
    int64_t creation { 0 };           // seconds since 1970
    int64_t lastAccess { 0 };
    uint64_t creationSequence { 0 };  // orders cookies created within one second
};

class CookieStore {
public:
    static constexpr size_t kMaxCookieBytes = 4096;
    static constexpr size_t kMaxCookiesPerDomain = 50;
    static constexpr size_t kMaxCookies = 3000;

    // The process's store; its file is chosen from the container's home at first use.
    static std::shared_ptr<CookieStore> shared();
    // Tests: drops the shared store, so that the next shared() starts again from the file of
    // the container's current home.
    static void resetShared();

    // A store kept in `file` (empty: memory only), read at first use.
    explicit CookieStore(std::string file);

    // Stores each Set-Cookie value of a response from `url`.
    void storeResponseCookies(const std::string& url, const std::vector<std::string>& setCookieValues);
    // One Set-Cookie value; false when it was refused or was only a deletion.
    bool storeCookie(const std::string& url, std::string_view setCookieValue);
    // The Cookie header value for a request to `url`; "" when no cookie applies.
    std::string cookieHeaderForURL(const std::string& url);

    // Unexpired cookies, in header order for each domain.
    std::vector<Cookie> cookies();
    std::vector<Cookie> cookiesForURL(const std::string& url);
    void removeAll();

    const std::string& file() const { return m_file; }
    // The last failure to read or write the file, if any (the store goes on in memory).
    std::optional<core::Error> lastFileError() const;

private:
    struct ParsedURL;
    void loadIfNeeded();
    void removeExpired(int64_t now);
    void evictOverCaps(const std::string& site);
    void saveIfPersistentChanged(bool changed);
    std::vector<size_t> matchingIndexes(const ParsedURL&, int64_t now) const;

    std::string m_file;
    mutable std::mutex m_mutex;
    bool m_loaded { false };
    uint64_t m_nextSequence { 1 };
    std::vector<Cookie> m_cookies;
    std::optional<core::Error> m_fileError;
};

}
