/*
 * Keeps HTTP cookies in memory following RFC 6265: it turns Set-Cookie lines into Cookie records,
 * builds Cookie headers for request URLs, and saves the persistent cookies to a JSON file.
 * storeCookie parses the URL with ParsedURL, reads the name, value and attributes, and settles the
 * domain against the public suffix list. Only then does it take m_mutex, load the file on first
 * use, drop expired cookies, replace any cookie with the same name, domain and path, enforce the
 * per-site and total caps, and save. The readers take the same lock, load lazily, and select
 * cookies through matchingIndexes. m_cookies, m_nextSequence, m_loaded and m_fileError are touched
 * only under m_mutex, and the shared instance has its own mutex.
 */
#include "platform/net/CookieStore.h"

#include "platform/core/Clock.h"
#include "platform/core/JsonReader.h"
#include "platform/core/Log.h"
#include "platform/core/Strings.h"
#include "platform/files/Container.h"
#include "platform/files/FileManager.h"

#include <libpsl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <sys/stat.h>

namespace platform::net {

namespace {

using files::FileManager;

// Saturation ceiling for expiry arithmetic, so a huge Max-Age means "never" instead of
// overflowing.
constexpr int64_t kLatestTime = std::numeric_limits<int64_t>::max();

const psl_ctx_t* publicSuffixes()
{
    // The system list when it is newer than the built-in one; never freed.
    static const psl_ctx_t* context = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return context;
}

bool isIPAddress(const std::string& host)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two forms; inet_pton returns 1 only
    // when the whole string is a valid address of that family.
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

int64_t nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(core::clock().wallNow().time_since_epoch()).count();
}

// Only a positive b can overflow upward here; e.g. a = now and b = kLatestTime gives kLatestTime.
int64_t saturatingAdd(int64_t a, int64_t b)
{
    if (b > 0 && a > kLatestTime - b)
        return kLatestTime;
    return a + b;
}

// The cookie-date algorithm of RFC 6265 section 5.1.1; nullopt when the date is unusable.
std::optional<int64_t> parseCookieDate(std::string_view text)
{
    // Letters, digits and ':' are not delimiters, so "07:28:00" stays one token.
    auto isDelimiter = [](unsigned char c) {
        return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
    };
    std::vector<std::string_view> tokens;
    size_t start = 0;
    // Running to i == size flushes the last token; "Wed, 21 Oct 2015 07:28:00 GMT" yields Wed, 21,
    // Oct, 2015, 07:28:00, GMT.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isDelimiter(static_cast<unsigned char>(text[i]))) {
            if (i > start)
                tokens.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // minimum..maximum digits, then a non-digit or the end.
    auto leadingDigits = [](std::string_view token, size_t minimum, size_t maximum, int& value) {
        size_t count = 0;
        value = 0;
        // Reading up to maximum + 1 digits lets a longer run fail the final count check; "12345"
        // against a maximum of 4 stops at count 5 and is refused.
        while (count < token.size() && std::isdigit(static_cast<unsigned char>(token[count])) && count <= maximum) {
            value = value * 10 + (token[count] - '0');
            ++count;
        }
        return count >= minimum && count <= maximum;
    };
    static constexpr const char* kMonths[] = { "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec" };
    std::optional<int> hour, minute, second, day, month, year;
    // Each token fills the first still-empty field it fits, tried as time, day, month, then year.
    // In the example, "21" fails the time pattern (no ':') and becomes the day, "Oct" the month
    // (10), "2015" the year, and "07:28:00" the time; "Wed" and "GMT" fit nothing.
    for (auto token : tokens) {
        if (!hour) {
            // hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then anything.
            int parts[3];
            std::string_view rest = token;
            bool matched = true;
            for (int part = 0; part < 3 && matched; ++part) {
                size_t count = 0;
                parts[part] = 0;
                // Up to three digits are read so that a three-digit part is caught by the count
                // check below.
                while (count < rest.size() && count < 3 && std::isdigit(static_cast<unsigned char>(rest[count]))) {
                    parts[part] = parts[part] * 10 + (rest[count] - '0');
                    ++count;
                }
                if (count < 1 || count > 2) {
                    matched = false;
                    break;
                }
                rest.remove_prefix(count);
                if (part < 2) {
                    if (rest.empty() || rest.front() != ':')
                        matched = false;
                    else
                        rest.remove_prefix(1);
                } else if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
                    matched = false;
                }
            }
            if (matched) {
                hour = parts[0];
                minute = parts[1];
                second = parts[2];
                continue;
            }
        }
        int value = 0;
        if (!day && leadingDigits(token, 1, 2, value)) {
            day = value;
            continue;
        }
        if (!month && token.size() >= 3) {
            auto prefix = core::toLower(token.substr(0, 3));
            bool found = false;
            for (int index = 0; index < 12; ++index) {
                if (prefix == kMonths[index]) {
                    month = index + 1;
                    found = true;
                    break;
                }
            }
            if (found)
                continue;
        }
        if (!year && leadingDigits(token, 2, 4, value)) {
            year = value;
            continue;
        }
    }
    if (!hour || !day || !month || !year)
        return std::nullopt;
    // Two-digit years map as 70–99 to 19xx and 0–69 to 20xx, e.g. "15" gives 2015; a three-digit
    // year such as 100 stays 100 and fails the 1601 floor.
    int y = *year;
    if (y >= 70 && y <= 99)
        y += 1900;
    else if (y >= 0 && y <= 69)
        y += 2000;
    if (*day < 1 || *day > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    // February allows 29 here; the leap test then refuses 29 February in years like 1900
    // (divisible by 100, not by 400).
    static constexpr int kDaysInMonth[] = { 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (*day > kDaysInMonth[*month - 1] || (*month == 2 && !leap && *day > 28))
        return std::nullopt;
    std::tm time {};
    time.tm_year = y - 1900;
    time.tm_mon = *month - 1;
    time.tm_mday = *day;
    time.tm_hour = *hour;
    time.tm_min = *minute;
    time.tm_sec = *second;
    // timegm reads the fields as UTC and returns seconds since the epoch.
    return static_cast<int64_t>(timegm(&time));
}

// RFC 6265 section 5.1.4.
std::string defaultPath(const std::string& requestPath)
{
    // "/a/b/c" gives "/a/b", "/a" gives "/", and an empty or relative path gives "/".
    if (requestPath.empty() || requestPath.front() != '/')
        return "/";
    size_t last = requestPath.rfind('/');
    return last == 0 ? "/" : requestPath.substr(0, last);
}

// Cookie paths are never empty here (storeCookie falls back to the default path, and loading
// refuses empty ones), so back() is valid. The index below is in range because the prefix matched
// and the paths differ. "/docs" matches "/docs/x" but not "/docsx".
bool pathMatches(const std::string& requestPath, const std::string& cookiePath)
{
    if (requestPath == cookiePath)
        return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0)
        return false;
    return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// "a.example.com" matches domain "example.com" unless the cookie is host-only; "badexample.com"
// does not, because of the '.' boundary check, and an IP host only matches exactly.
bool domainMatches(const std::string& host, const Cookie& cookie)
{
    if (host == cookie.domain)
        return true;
    if (cookie.hostOnly || isIPAddress(host) || host.size() <= cookie.domain.size())
        return false;
    return host.compare(host.size() - cookie.domain.size(), cookie.domain.size(), cookie.domain) == 0
        && host[host.size() - cookie.domain.size() - 1] == '.';
}

// The site a cookie counts against for the per-domain cap: its registrable domain.
std::string siteOf(const std::string& domain)
{
    const char* registrable = psl_registrable_domain(publicSuffixes(), domain.c_str());
    return registrable ? std::string(registrable) : domain;
}

// Header order puts longer paths first, then earlier creation; creationSequence breaks ties
// between cookies made in the same second.
bool headerOrderLess(const Cookie& a, const Cookie& b)
{
    if (a.path.size() != b.path.size())
        return a.path.size() > b.path.size();
    if (a.creation != b.creation)
        return a.creation < b.creation;
    return a.creationSequence < b.creationSequence;
}

// Picks eviction victims: earliest creation, then lowest sequence.
bool olderThan(const Cookie& a, const Cookie& b)
{
    return a.creation != b.creation ? a.creation < b.creation : a.creationSequence < b.creationSequence;
}

}

// A request URL cut to what cookie matching needs; valid stays false for anything but http and
// https.
struct CookieStore::ParsedURL {
    bool valid { false };
    bool secure { false };
    std::string host;
    std::string path;

    static ParsedURL parse(const std::string& url)
    {
        ParsedURL parsed;
        size_t schemeEnd = url.find("://");
        if (schemeEnd == std::string::npos)
            return parsed;
        std::string scheme = core::toLower(std::string_view(url).substr(0, schemeEnd));
        if (scheme != "http" && scheme != "https")
            return parsed;
        parsed.secure = scheme == "https";
        size_t authorityStart = schemeEnd + 3;
        size_t authorityEnd = url.find_first_of("/?#", authorityStart);
        std::string authority = url.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - authorityStart);
        // The last '@' ends the userinfo, so an '@' inside a password is removed with it.
        if (size_t at = authority.rfind('@'); at != std::string::npos)
            authority.erase(0, at + 1);
        std::string host;
        if (!authority.empty() && authority.front() == '[') {
            size_t close = authority.find(']');
            if (close == std::string::npos)
                return parsed;
            // The brackets are stripped so that isIPAddress later sees a bare IPv6 address.
            host = authority.substr(1, close - 1);
        } else {
            host = authority.substr(0, authority.find(':'));
        }
        if (host.empty())
            return parsed;
        parsed.host = core::toLower(host);
        // An authority followed directly by '?' or '#', or by nothing, gets path "/".
        if (authorityEnd != std::string::npos && url[authorityEnd] == '/') {
            size_t pathEnd = url.find_first_of("?#", authorityEnd);
            parsed.path = url.substr(authorityEnd, pathEnd == std::string::npos ? std::string::npos : pathEnd - authorityEnd);
        } else {
            parsed.path.assign(1, '/');
        }
        parsed.valid = true;
        return parsed;
    }
};

static std::mutex s_sharedMutex;
static std::shared_ptr<CookieStore> s_shared;

// Created lazily under s_sharedMutex; without a home folder the file path is empty, so the store
// neither loads nor saves.
std::shared_ptr<CookieStore> CookieStore::shared()
{
    std::lock_guard lock(s_sharedMutex);
    if (!s_shared) {
        std::string home = files::Container::home();
        s_shared = std::make_shared<CookieStore>(home.empty() ? std::string() : home + "/Library/Cookies/Cookies.json");
    }
    return s_shared;
}

// The next shared() builds a new store; callers holding the old pointer keep using it.
void CookieStore::resetShared()
{
    std::lock_guard lock(s_sharedMutex);
    s_shared.reset();
}

CookieStore::CookieStore(std::string file)
    : m_file(std::move(file))
{
}

void CookieStore::storeResponseCookies(const std::string& url, const std::vector<std::string>& setCookieValues)
{
    for (const auto& value : setCookieValues)
        storeCookie(url, value);
}

bool CookieStore::storeCookie(const std::string& url, std::string_view line)
{
    auto request = ParsedURL::parse(url);
    if (!request.valid)
        return false;

    // RFC 6265 section 5.2.
    std::string_view pair = line.substr(0, line.find(';'));
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
        return false;
    // Line breaks, vertical tabs and form feeds are refused, not trimmed: only spaces and tabs
    // surround a name or value.
    if (pair.find_first_of("\n\r\v\f") != std::string_view::npos)
        return false;
    Cookie cookie;
    cookie.name = std::string(core::trimWhitespace(pair.substr(0, equals)));
    cookie.value = std::string(core::trimWhitespace(pair.substr(equals + 1)));
    // kMaxCookieBytes bounds the name and value together.
    if (cookie.name.empty() || cookie.name.size() + cookie.value.size() > kMaxCookieBytes)
        return false;
    for (char c : cookie.name + cookie.value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false; // control characters (CR, LF, NUL...) never go back out in a header
    }

    int64_t now = nowSeconds();
    std::optional<int64_t> maxAgeExpiry;
    std::optional<int64_t> expiresExpiry;
    std::optional<std::string> domainAttribute;
    std::string path;
    // position sits on the ';' that ends the previous part; each step takes the text up to the
    // next ';'.
    size_t position = pair.size();
    while (position < line.size()) {
        size_t next = line.find(';', position + 1);
        std::string_view attribute = line.substr(position + 1, next == std::string_view::npos ? std::string_view::npos : next - position - 1);
        position = next == std::string_view::npos ? line.size() : next;
        size_t split = attribute.find('=');
        // Attribute names are case-insensitive, and a later duplicate overrides an earlier one.
        std::string name = core::toLower(core::trimWhitespace(attribute.substr(0, split)));
        std::string_view value = split == std::string_view::npos ? std::string_view() : core::trimWhitespace(attribute.substr(split + 1));
        if (name == "expires") {
            if (auto date = parseCookieDate(value))
                expiresExpiry = *date;
        } else if (name == "max-age") {
            // Max-Age must be an optional '-' followed by digits, otherwise it is ignored; "1e3"
            // and "abc" leave any earlier value in place.
            if (value.empty() || !(std::isdigit(static_cast<unsigned char>(value.front())) || value.front() == '-'))
                continue;
            bool digits = std::all_of(value.begin() + 1, value.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
            if (!digits || value == "-")
                continue;
            if (value.front() == '-') {
                maxAgeExpiry = std::numeric_limits<int64_t>::min();
                continue;
            }
            int64_t delta = 0;
            for (char c : value) {
                // Stops before delta * 10 + 9 could overflow; a thirty-digit value becomes
                // kLatestTime, which saturatingAdd keeps.
                if (delta > (kLatestTime - 9) / 10) {
                    delta = kLatestTime;
                    break;
                }
                delta = delta * 10 + (c - '0');
            }
            // "0" and any negative value expire the cookie at once, which deletes a stored cookie
            // with the same name, domain and path.
            maxAgeExpiry = delta <= 0 ? std::numeric_limits<int64_t>::min() : saturatingAdd(now, delta);
        } else if (name == "domain") {
            if (value.empty())
                continue;
            // ".Example.com" becomes "example.com".
            if (value.front() == '.')
                value.remove_prefix(1);
            domainAttribute = core::toLower(value);
        } else if (name == "path") {
            // A path not starting with '/' falls back to the default path below.
            path = value.empty() || value.front() != '/' ? std::string() : std::string(value);
        } else if (name == "secure") {
            cookie.secure = true;
        } else if (name == "httponly") {
            cookie.httpOnly = true;
        } else if (name == "samesite") {
            cookie.sameSite = std::string(value);
        }
    }

    // RFC 6265 section 5.3.
    if (maxAgeExpiry || expiresExpiry) {
        cookie.persistent = true;
        cookie.expires = maxAgeExpiry ? *maxAgeExpiry : *expiresExpiry;
    }
    if (domainAttribute && !domainAttribute->empty()) {
        const std::string& domain = *domainAttribute;
        // A Domain equal to a host that is itself a public suffix is kept, but only as a host-only
        // cookie.
        if (domain == request.host && psl_is_public_suffix(publicSuffixes(), domain.c_str())) {
            cookie.hostOnly = true;
            cookie.domain = request.host;
        } else if (domain != request.host && (isIPAddress(request.host)
                       || psl_is_cookie_domain_acceptable(publicSuffixes(), request.host.c_str(), domain.c_str()) != 1)) {
            return false;
        } else {
            cookie.hostOnly = false;
            cookie.domain = domain;
        }
    } else {
        cookie.hostOnly = true;
        cookie.domain = request.host;
    }
    cookie.path = path.empty() ? defaultPath(request.path) : path;
    cookie.creation = now;
    cookie.lastAccess = now;

    // Parsing is done without the lock; now was read before it, so creation may lag a waiting call
    // by a moment.
    std::lock_guard lock(m_mutex);
    loadIfNeeded();
    removeExpired(now);
    // The file must be rewritten when either the new cookie or the one it replaces is persistent.
    bool persistentChanged = cookie.persistent;
    auto existing = std::find_if(m_cookies.begin(), m_cookies.end(), [&](const Cookie& old) {
        return old.name == cookie.name && old.domain == cookie.domain && old.path == cookie.path;
    });
    // A replacement keeps the old creation time and sequence, so its place in header order does
    // not move. The old cookie is erased even when the new one is already expired.
    if (existing != m_cookies.end()) {
        persistentChanged = persistentChanged || existing->persistent;
        cookie.creation = existing->creation;
        cookie.creationSequence = existing->creationSequence;
        m_cookies.erase(existing);
    } else {
        cookie.creationSequence = m_nextSequence++;
    }
    // An expired persistent cookie is not stored; its only effect is removing its predecessor, and
    // storeCookie returns false.
    bool stored = !cookie.persistent || cookie.expires > now;
    if (stored) {
        // The site is taken before the move empties cookie.
        std::string site = siteOf(cookie.domain);
        m_cookies.push_back(std::move(cookie));
        evictOverCaps(site);
    }
    saveIfPersistentChanged(persistentChanged);
    return stored;
}

// The indexes point into m_cookies and stay valid only while the lock is held and nothing is
// erased. Expired persistent cookies are skipped even if not yet removed.
std::vector<size_t> CookieStore::matchingIndexes(const ParsedURL& request, int64_t now) const
{
    std::vector<size_t> indexes;
    for (size_t index = 0; index < m_cookies.size(); ++index) {
        const auto& cookie = m_cookies[index];
        if (cookie.persistent && cookie.expires <= now)
            continue;
        if (!domainMatches(request.host, cookie) || !pathMatches(request.path, cookie.path))
            continue;
        if (cookie.secure && !request.secure)
            continue;
        indexes.push_back(index);
    }
    std::sort(indexes.begin(), indexes.end(), [&](size_t a, size_t b) { return headerOrderLess(m_cookies[a], m_cookies[b]); });
    return indexes;
}

std::string CookieStore::cookieHeaderForURL(const std::string& url)
{
    auto request = ParsedURL::parse(url);
    if (!request.valid)
        return {};
    int64_t now = nowSeconds();
    std::lock_guard lock(m_mutex);
    loadIfNeeded();
    std::string header;
    for (size_t index : matchingIndexes(request, now)) {
        auto& cookie = m_cookies[index];
        // lastAccess changes only in memory; it reaches the file with the next save caused by a
        // persistent change.
        cookie.lastAccess = now;
        if (!header.empty())
            header += "; ";
        // Every matching cookie is included, HttpOnly ones too.
        header += cookie.name + "=" + cookie.value;
    }
    return header;
}

// Returns copies in header order, without touching lastAccess.
std::vector<Cookie> CookieStore::cookiesForURL(const std::string& url)
{
    auto request = ParsedURL::parse(url);
    if (!request.valid)
        return {};
    std::lock_guard lock(m_mutex);
    loadIfNeeded();
    std::vector<Cookie> result;
    for (size_t index : matchingIndexes(request, nowSeconds()))
        result.push_back(m_cookies[index]);
    return result;
}

// Every unexpired cookie, grouped by domain and in header order within a domain.
std::vector<Cookie> CookieStore::cookies()
{
    std::lock_guard lock(m_mutex);
    loadIfNeeded();
    int64_t now = nowSeconds();
    std::vector<Cookie> result;
    for (const auto& cookie : m_cookies) {
        if (!cookie.persistent || cookie.expires > now)
            result.push_back(cookie);
    }
    std::stable_sort(result.begin(), result.end(), [](const Cookie& a, const Cookie& b) {
        return a.domain != b.domain ? a.domain < b.domain : headerOrderLess(a, b);
    });
    return result;
}

// The file is rewritten only if a persistent cookie was present.
void CookieStore::removeAll()
{
    std::lock_guard lock(m_mutex);
    loadIfNeeded();
    bool hadPersistent = std::any_of(m_cookies.begin(), m_cookies.end(), [](const Cookie& c) { return c.persistent; });
    m_cookies.clear();
    saveIfPersistentChanged(hadPersistent);
}

std::optional<core::Error> CookieStore::lastFileError() const
{
    std::lock_guard lock(m_mutex);
    return m_fileError;
}

// Session cookies never expire here; they last as long as the store.
void CookieStore::removeExpired(int64_t now)
{
    // Expired persistent cookies leave the file at the next save.
    std::erase_if(m_cookies, [&](const Cookie& cookie) { return cookie.persistent && cookie.expires <= now; });
}

// The per-site cap runs first, then the total cap, each removing the oldest cookie until it holds.
void CookieStore::evictOverCaps(const std::string& site)
{
    auto evictOldest = [&](auto&& belongs) {
        auto oldest = m_cookies.end();
        for (auto it = m_cookies.begin(); it != m_cookies.end(); ++it) {
            if (belongs(*it) && (oldest == m_cookies.end() || olderThan(*it, *oldest)))
                oldest = it;
        }
        if (oldest != m_cookies.end())
            m_cookies.erase(oldest);
    };
    // For site "example.com", "a.example.com" counts and "badexample.com" does not.
    auto inSite = [&](const Cookie& cookie) {
        const auto& domain = cookie.domain;
        return domain == site
            || (domain.size() > site.size() && domain.compare(domain.size() - site.size(), site.size(), site) == 0
                && domain[domain.size() - site.size() - 1] == '.');
    };
    while (static_cast<size_t>(std::count_if(m_cookies.begin(), m_cookies.end(), inSite)) > kMaxCookiesPerDomain)
        evictOldest(inSite);
    while (m_cookies.size() > kMaxCookies)
        evictOldest([](const Cookie&) { return true; });
}

// m_loaded is set before reading, so a missing or failing file is never retried; the error stays
// in m_fileError and the store goes on with what it has.
void CookieStore::loadIfNeeded()
{
    if (m_loaded)
        return;
    m_loaded = true;
    if (m_file.empty() || !FileManager::fileExists(m_file))
        return;
    auto contents = FileManager::readContents(m_file);
    if (!contents.ok()) {
        m_fileError = contents.error();
        return;
    }
    // With exceptions off, malformed JSON comes back discarded rather than throwing.
    auto json = nlohmann::json::parse(*contents, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("cookies") || !json["cookies"].is_array()) {
        m_fileError = core::Error("CookieStore", 1, "unreadable cookie file " + m_file);
        return;
    }
    int64_t now = nowSeconds();
    bool setAside = false;
    for (const auto& entry : core::JsonReader(json).objects("cookies", true)) {
        entry.require({ "name", "value", "domain", "path", "hostOnly", "secure", "httpOnly", "expires", "creation", "sequence" });
        Cookie cookie;
        cookie.name = entry.text("name");
        cookie.value = entry.text("value");
        cookie.domain = entry.text("domain");
        cookie.path = entry.text("path");
        cookie.hostOnly = entry.flag("hostOnly", false);
        cookie.secure = entry.flag("secure", false);
        cookie.httpOnly = entry.flag("httpOnly", false);
        cookie.sameSite = entry.text("sameSite");
        // Everything in the file is persistent, since only persistent cookies are written.
        cookie.persistent = true;
        cookie.expires = entry.integer("expires", 0);
        cookie.creation = entry.integer("creation", 0);
        cookie.lastAccess = entry.integer("lastAccess", cookie.creation);
        cookie.creationSequence = entry.unsignedInteger("sequence", 0);
        if (cookie.name.empty() || cookie.name.size() + cookie.value.size() > kMaxCookieBytes)
            entry.fail("name");
        if (cookie.domain.empty())
            entry.fail("domain");
        if (cookie.path.empty() || cookie.path.front() != '/')
            entry.fail("path");
        // Entries that fail the reader's checks or the name, domain and path rules above are
        // logged and skipped.
        if (!entry.fits()) {
            // One bad entry does not lose the others.
            core::systemLog("Cookie store %@: dropping an unreadable cookie (bad %@)", m_file, entry.problem());
            setAside = true;
            continue;
        }
        // Entries already expired are dropped silently and do not count as unreadable.
        if (cookie.expires <= now)
            continue;
        // Keeps new sequences above every loaded one, so new cookies order after old ones made in
        // the same second.
        m_nextSequence = std::max(m_nextSequence, cookie.creationSequence + 1);
        m_cookies.push_back(std::move(cookie));
    }
    // The file as it was, kept for a look: the next save leaves the dropped entries out.
    if (setAside)
        (void)FileManager::writeAtomically(m_file + ".unreadable", *contents, 0600);
    // The map collects each site once, so the caps are applied once per site after loading.
    std::map<std::string, bool> sites;
    for (const auto& cookie : m_cookies)
        sites[siteOf(cookie.domain)] = true;
    for (const auto& [site, unused] : sites)
        evictOverCaps(site);
}

void CookieStore::saveIfPersistentChanged(bool changed)
{
    if (!changed || m_file.empty())
        return;
    nlohmann::json list = nlohmann::json::array();
    for (const auto& cookie : m_cookies) {
        if (!cookie.persistent)
            continue;
        list.push_back({ { "name", cookie.name }, { "value", cookie.value }, { "domain", cookie.domain }, { "path", cookie.path },
            { "hostOnly", cookie.hostOnly }, { "secure", cookie.secure }, { "httpOnly", cookie.httpOnly },
            { "sameSite", cookie.sameSite }, { "expires", cookie.expires }, { "creation", cookie.creation },
            { "lastAccess", cookie.lastAccess }, { "sequence", cookie.creationSequence } });
    }
    // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing during the
    // dump.
    std::string contents = nlohmann::json { { "version", 1 }, { "cookies", list } }.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    std::string folder = FileManager::deletingLastPathComponent(m_file);
    // The folder is created with its parents and restricted to its owner; the chmod result is not
    // checked.
    if (!folder.empty() && !FileManager::isDirectory(folder)) {
        auto made = FileManager::createDirectory(folder, true);
        if (!made.ok()) {
            m_fileError = made.error();
            return;
        }
        ::chmod(folder.c_str(), 0700);
    }
    // A successful write clears any earlier file error.
    auto written = FileManager::writeAtomically(m_file, contents, 0600);
    if (!written.ok())
        m_fileError = written.error();
    else
        m_fileError.reset();
}

}
