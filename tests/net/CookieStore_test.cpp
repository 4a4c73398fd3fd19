// The shared cookie store: RFC 6265 parsing and matching, public suffixes, caps, expiry on the
// virtual clock, persistence.

#include "platform/net/CookieStore.h"

#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/files/Container.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>

using platform::net::Cookie;
using platform::net::CookieStore;

namespace {

// 2026-01-01T00:00:00Z, where the virtual clock's wall time starts.
constexpr int64_t kStart = 1767225600;

// A temporary folder that is removed with everything in it when the object goes out of scope;
// removal errors are ignored.
class TempFolder {
public:
    TempFolder() : m_path(test_support::makeTempFolder("cookies")) { }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// One response: the URL it came from and one Set-Cookie header value.
struct Step {
    std::string url;
    std::string setCookie;
};

// Responses replayed in order, then the Cookie header expected for requestURL; an empty expected
// header means no cookie is sent.
struct Case {
    const char* name;
    std::vector<Step> responses;
    std::string requestURL;
    std::string expectedHeader;
};

}

TEST(CookieStore, MatchesDomainsPathsAndSchemes)
{
    platform::core::ScopedVirtualClock clock;
    // Sort order: longer paths come first, then older cookies, so /long/path gives b, c, a, d. A
    // replaced cookie keeps its original place. The default path is the folder of the URL path, so
    // /docs/a/page matches /docs/a and /docs/a/x but not /docs/ab or /docs/.
    const Case cases[] = {
        { "host-only to its host", { { "http://example.com/", "a=1" } }, "http://example.com/", "a=1" },
        { "host-only not to a subdomain", { { "http://example.com/", "a=1" } }, "http://www.example.com/", "" },
        { "host compared without case", { { "http://EXAMPLE.com/", "a=1" } }, "http://example.COM/x", "a=1" },
        { "Domain reaches the parent and its subdomains", { { "http://www.example.com/", "a=1; Domain=example.com" } }, "http://other.example.com/", "a=1" },
        { "Domain with a leading dot", { { "http://www.example.com/", "a=1; Domain=.Example.com" } }, "http://example.com/", "a=1" },
        { "Domain not over the host refused", { { "http://example.com/", "a=1; Domain=other.com" } }, "http://other.com/", "" },
        { "Domain of a sibling refused", { { "http://a.example.com/", "a=1; Domain=b.example.com" } }, "http://b.example.com/", "" },
        { "public suffix Domain refused", { { "http://shop.example.co.uk/", "a=1; Domain=co.uk" } }, "http://other.co.uk/", "" },
        { "public suffix Domain refused, not even host-only", { { "http://shop.example.co.uk/", "a=1; Domain=co.uk" } }, "http://shop.example.co.uk/", "" },
        { "registrable Domain kept", { { "http://shop.example.co.uk/", "a=1; Domain=example.co.uk" } }, "http://www.example.co.uk/", "a=1" },
        { "top-level Domain refused", { { "http://example.com/", "a=1; Domain=com" } }, "http://example.com/", "" },
        { "IP host keeps host-only cookies", { { "http://127.0.0.1:8080/", "a=1" } }, "http://127.0.0.1:9090/", "a=1" },
        { "IP host refuses a partial Domain", { { "http://127.0.0.1/", "a=1; Domain=0.0.1" } }, "http://127.0.0.1/", "" },
        { "default path is the folder", { { "http://h.test/docs/a/page", "a=1" } }, "http://h.test/docs/a/x", "a=1" },
        { "default path: the folder itself", { { "http://h.test/docs/a/page", "a=1" } }, "http://h.test/docs/a", "a=1" },
        { "default path: not a longer name", { { "http://h.test/docs/a/page", "a=1" } }, "http://h.test/docs/ab", "" },
        { "default path: not the parent", { { "http://h.test/docs/a/page", "a=1" } }, "http://h.test/docs/", "" },
        { "Path prefix at a slash", { { "http://h.test/", "a=1; Path=/p" } }, "http://h.test/p/x?q=1", "a=1" },
        { "Path not a name prefix", { { "http://h.test/", "a=1; Path=/p" } }, "http://h.test/px", "" },
        { "Path not starting with a slash is the default", { { "http://h.test/d/e", "a=1; Path=x" } }, "http://h.test/d/f", "a=1" },
        { "Secure sent on https", { { "https://h.test/", "s=1; Secure" } }, "https://h.test/", "s=1" },
        { "Secure withheld from http", { { "https://h.test/", "s=1; Secure" } }, "http://h.test/", "" },
        { "longer paths first, then older",
            { { "http://h.test/", "a=1; Path=/" }, { "http://h.test/", "b=2; Path=/long/path" }, { "http://h.test/", "c=3; Path=/long" },
                { "http://h.test/", "d=4; Path=/" } },
            "http://h.test/long/path/x", "b=2; c=3; a=1; d=4" },
        { "a replaced cookie keeps its place",
            { { "http://h.test/", "x=1" }, { "http://h.test/", "y=2" }, { "http://h.test/", "x=3" } }, "http://h.test/", "x=3; y=2" },
        { "same name, other path: both",
            { { "http://h.test/", "x=1; Path=/" }, { "http://h.test/", "x=2; Path=/a" } }, "http://h.test/a/b", "x=2; x=1" },
        { "Max-Age=0 deletes", { { "http://h.test/", "x=1" }, { "http://h.test/", "x=1; Max-Age=0" } }, "http://h.test/", "" },
        { "negative Max-Age deletes", { { "http://h.test/", "x=1" }, { "http://h.test/", "x=1; Max-Age=-5" } }, "http://h.test/", "" },
        { "past Expires deletes", { { "http://h.test/", "x=1" }, { "http://h.test/", "x=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT" } }, "http://h.test/", "" },
        { "Max-Age wins over a past Expires", { { "http://h.test/", "x=1; Max-Age=60; Expires=Wed, 21 Oct 2015 07:28:00 GMT" } }, "http://h.test/", "x=1" },
        { "Max-Age=0 wins over a later Expires", { { "http://h.test/", "x=1; Expires=Fri, 01 Jan 2100 00:00:00 GMT; Max-Age=0" } }, "http://h.test/", "" },
        { "bad Max-Age ignored", { { "http://h.test/", "x=1; Max-Age=soon" } }, "http://h.test/", "x=1" },
        { "no '=' ignored", { { "http://h.test/", "novalue" } }, "http://h.test/", "" },
        { "empty name ignored", { { "http://h.test/", "=v" } }, "http://h.test/", "" },
        { "control characters refused", { { "http://h.test/", std::string("a=1\r\nX-Injected: 1") } }, "http://h.test/", "" },
        { "spaces trimmed, empty value kept", { { "http://h.test/", " a = 1 ; Path = / " }, { "http://h.test/", "b=" } }, "http://h.test/", "a=1; b=" },
        { "no cookies for file URLs", { { "file:///tmp/x", "a=1" } }, "file:///tmp/x", "" },
        { "userinfo and port ignored", { { "http://u:p@h.test:81/", "a=1" } }, "http://h.test/", "a=1" },
    };
    // Each case gets its own store with an empty file name, so no cookies carry over from one case
    // to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CookieStore store("");
        for (const auto& step : c.responses)
            store.storeResponseCookies(step.url, { step.setCookie });
        EXPECT_EQ(store.cookieHeaderForURL(c.requestURL), c.expectedHeader);
    }
}

TEST(CookieStore, KeepsAttributesAndReadsCookieDates)
{
    platform::core::ScopedVirtualClock clock;
    CookieStore store("");
    // storeCookie returns whether the cookie was kept.
    EXPECT_TRUE(store.storeCookie("https://h.test/a/b", "k=v; HttpOnly; Secure; SameSite=Lax; Domain=h.test"));
    auto kept = store.cookies();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].httpOnly);
    EXPECT_TRUE(kept[0].secure);
    EXPECT_FALSE(kept[0].hostOnly);
    // The cookie has no Expires or Max-Age, so it stays a session cookie; Domain makes it not
    // host-only.
    EXPECT_FALSE(kept[0].persistent);
    EXPECT_EQ(kept[0].sameSite, "Lax");
    EXPECT_EQ(kept[0].domain, "h.test");
    // The path comes from the default rule: the URL path /a/b gives /a.
    EXPECT_EQ(kept[0].path, "/a");

    struct Date {
        const char* text;
        int64_t expected; // 0: not a date, the cookie stays a session cookie
    };
    // The forms accepted include a two-digit year (38 read as 2038), the asctime form, and a
    // lowercase month with no weekday. Feb 30, a missing time, the year 1500 and hour 25 are not
    // dates.
    const Date dates[] = {
        { "Fri, 01 Jan 2100 00:00:00 GMT", 4102444800 },
        { "Friday, 01-Jan-38 10:20:30 GMT", 2145954030 },
        { "Sat Feb  6 08:49:37 2027", 1801903777 },
        { "6 feb 2027 8:49:37", 1801903777 },
        { "Feb 30 2027 00:00:00", 0 },
        { "Fri, 01 Jan 2100", 0 },
        { "Fri, 01 Jan 1500 00:00:00 GMT", 0 },
        { "25:00:00 1 Jan 2100", 0 },
    };
    for (const auto& date : dates) {
        SCOPED_TRACE(date.text);
        store.removeAll();
        // The cookie is kept even when Expires does not parse; only the date is ignored.
        EXPECT_TRUE(store.storeCookie("http://h.test/", std::string("d=1; Expires=") + date.text));
        auto stored = store.cookies();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].persistent, date.expected != 0);
        if (date.expected) {
            EXPECT_EQ(stored[0].expires, date.expected);
        }
    }
}

// The virtual clock starts at kStart. Max-Age=60 expires at kStart+60 and the Expires date at
// kStart+120, and a cookie is gone once the clock reaches its expiry.
TEST(CookieStore, ExpiresOnTheProcessClock)
{
    platform::core::ScopedVirtualClock clock;
    CookieStore store("");
    store.storeCookie("http://h.test/", "byAge=1; Max-Age=60");
    store.storeCookie("http://h.test/", "byDate=2; Expires=Thu, 01 Jan 2026 00:02:00 GMT");
    store.storeCookie("http://h.test/", "session=3");
    EXPECT_EQ(store.cookies().at(0).expires, kStart + 60);
    EXPECT_EQ(store.cookieHeaderForURL("http://h.test/"), "byAge=1; byDate=2; session=3");
    clock->advance(std::chrono::seconds(59));
    EXPECT_EQ(store.cookieHeaderForURL("http://h.test/"), "byAge=1; byDate=2; session=3");
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(store.cookieHeaderForURL("http://h.test/"), "byDate=2; session=3");
    clock->advance(std::chrono::seconds(60));
    EXPECT_EQ(store.cookieHeaderForURL("http://h.test/"), "session=3");
    // Expired cookies are also dropped from cookies(), leaving only the session cookie.
    EXPECT_EQ(store.cookies().size(), 1u);
}

TEST(CookieStore, Caps)
{
    platform::core::ScopedVirtualClock clock;
    CookieStore store("");
    // The cap counts name plus value bytes: "n" plus kMaxCookieBytes-1 bytes is kept, while "m"
    // plus kMaxCookieBytes bytes is refused.
    EXPECT_TRUE(store.storeCookie("http://h.test/", "n=" + std::string(CookieStore::kMaxCookieBytes - 1, 'v')));
    EXPECT_FALSE(store.storeCookie("http://h.test/", "m=" + std::string(CookieStore::kMaxCookieBytes, 'v')));
    EXPECT_EQ(store.cookies().size(), 1u);
    store.removeAll();

    // 50 a site, counted over its subdomains; the oldest go.
    for (int index = 0; index < 52; ++index) {
        std::string host = index % 2 ? "a.site.test" : "b.site.test";
        store.storeCookie("http://" + host + "/", "c" + std::to_string(index) + "=1; Domain=site.test");
    }
    store.storeCookie("http://other.test/", "o=1");
    auto kept = store.cookies();
    // The per-domain cap holds site.test at its limit; the cookie for other.test is the one extra.
    EXPECT_EQ(kept.size(), CookieStore::kMaxCookiesPerDomain + 1);
    auto header = store.cookieHeaderForURL("http://a.site.test/");
    EXPECT_EQ(header.find("c0="), std::string::npos);
    EXPECT_EQ(header.find("c1="), std::string::npos);
    // rfind with position 0 checks that the header starts with c2 and c3, the oldest survivors.
    EXPECT_EQ(header.rfind("c2=1; c3=1", 0), 0u);
    EXPECT_NE(header.find("c51=1"), std::string::npos);
    store.removeAll();

    // 3000 in all; the oldest go first, whatever their site.
    for (size_t index = 0; index <= CookieStore::kMaxCookies; ++index)
        store.storeCookie("http://d" + std::to_string(index / 40) + ".test/", "k" + std::to_string(index) + "=1");
    EXPECT_EQ(store.cookies().size(), CookieStore::kMaxCookies);
    EXPECT_EQ(store.cookieHeaderForURL("http://d0.test/").find("k0="), std::string::npos);
    // Only k0, the oldest overall, was dropped, so d0's header now starts with k1.
    EXPECT_EQ(store.cookieHeaderForURL("http://d0.test/").rfind("k1=1", 0), 0u);
}

TEST(CookieStore, PersistentCookiesSurviveAReload)
{
    platform::core::ScopedVirtualClock clock;
    TempFolder home;
    // The file lives two folders deep, and the test does not create those folders itself.
    auto file = (home.path() / "Library" / "Cookies" / "Cookies.json").string();
    {
        CookieStore store(file);
        store.storeCookie("https://shop.example.co.uk/cart/view", "cart=42; Max-Age=3600; Domain=example.co.uk; Secure; HttpOnly; SameSite=Strict");
        store.storeCookie("https://shop.example.co.uk/", "later=1; Max-Age=7200; Path=/");
        store.storeCookie("https://shop.example.co.uk/", "soon=1; Max-Age=10");
        store.storeCookie("https://shop.example.co.uk/", "session=1");
        EXPECT_FALSE(store.lastFileError().has_value());
    }
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto folderEntries = std::distance(std::filesystem::directory_iterator(home.path() / "Library" / "Cookies"), {});
    // Only the cookie file is in the folder, with no temporary file left beside it.
    EXPECT_EQ(folderEntries, 1); // no temporary file left beside it

    // After 30 seconds, soon (Max-Age=10) has expired; session was never persistent, so the reload
    // does not bring it back.
    clock->advance(std::chrono::seconds(30));
    CookieStore reloaded(file);
    // cart has Domain=example.co.uk and path /cart, from /cart/view, so it reaches www as well;
    // later is host-only to shop.
    EXPECT_EQ(reloaded.cookieHeaderForURL("https://www.example.co.uk/cart/x"), "cart=42");
    EXPECT_EQ(reloaded.cookieHeaderForURL("https://shop.example.co.uk/cart/x"), "cart=42; later=1");
    auto cookies = reloaded.cookiesForURL("https://shop.example.co.uk/cart/x");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_TRUE(cookies[0].httpOnly && cookies[0].secure && !cookies[0].hostOnly);
    EXPECT_EQ(cookies[0].sameSite, "Strict");
    // The expiry is still based on the store time kStart, not on the time of the reload.
    EXPECT_EQ(cookies[0].expires, kStart + 3600);
    EXPECT_TRUE(cookies[1].hostOnly);

    // New cookies order after the loaded ones; deleting one rewrites the file.
    reloaded.storeCookie("https://shop.example.co.uk/", "newer=1; Max-Age=60");
    // Max-Age=0 deletes later, so the next load finds only newer at /; cart is not sent there
    // because its path is /cart.
    reloaded.storeCookie("https://shop.example.co.uk/", "later=1; Max-Age=0");
    CookieStore again(file);
    EXPECT_EQ(again.cookieHeaderForURL("https://shop.example.co.uk/"), "newer=1");
    stat(file.c_str(), &info);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A file that does not parse leaves the store empty and sets lastFileError; the next store
// replaces the file and clears the error.
TEST(CookieStore, UnreadableFileStartsEmptyAndIsReplaced)
{
    platform::core::ScopedVirtualClock clock;
    TempFolder home;
    auto file = (home.path() / "Cookies.json").string();
    std::ofstream(file) << "{ not json";
    CookieStore store(file);
    EXPECT_EQ(store.cookieHeaderForURL("http://h.test/"), "");
    EXPECT_TRUE(store.lastFileError().has_value());
    store.storeCookie("http://h.test/", "p=1; Max-Age=100");
    EXPECT_FALSE(store.lastFileError().has_value());
    // A new store reads the rewritten file and finds the cookie.
    EXPECT_EQ(CookieStore(file).cookieHeaderForURL("http://h.test/"), "p=1");
}

TEST(CookieStore, SharedStoreLivesInTheContainer)
{
    platform::core::ScopedVirtualClock clock;
    TempFolder home;
    // Sets up the container with its home inside the temporary folder, so the shared store's file
    // lands there.
    ASSERT_TRUE(platform::files::Container::setUp((home.path() / "home").string(), home.path().string()).ok());
    CookieStore::resetShared();
    auto shared = CookieStore::shared();
    // shared() returns the same instance until resetShared().
    EXPECT_EQ(shared, CookieStore::shared());
    EXPECT_EQ(shared->file(), platform::files::Container::home() + "/Library/Cookies/Cookies.json");
    shared->storeCookie("http://h.test/", "p=1; Max-Age=100");
    CookieStore::resetShared();
    // A new shared instance reads the persistent cookie back from the container file.
    EXPECT_EQ(CookieStore::shared()->cookieHeaderForURL("http://h.test/"), "p=1");
    // A final reset so no later test sees this test's shared instance.
    CookieStore::resetShared();
}

// Eight threads store and read cookies on the same store at once, each thread on its own host.
TEST(CookieStore, ManyThreadsAtOnce)
{
    CookieStore store("");
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 8; ++thread) {
        threads.emplace_back([&store, thread] {
            for (int index = 0; index < 200; ++index) {
                std::string host = "http://t" + std::to_string(thread) + ".test/";
                // index % 20 reuses 20 names, so each thread's 200 stores replace cookies and
                // leave 20 per host, 160 in all.
                store.storeCookie(host, "k" + std::to_string(index % 20) + "=" + std::to_string(index));
                store.cookieHeaderForURL(host);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(store.cookies().size(), 8u * 20);
}

// A stored entry that cannot be read is logged by its member path and skipped; the other entries
// load, and the original file is copied aside.
TEST(CookieStore, AnUnreadableStoredCookieIsLoggedAndSetAsideTheOthersKept)
{
    platform::core::ScopedVirtualClock clock;
    TempFolder home;
    auto file = (home.path() / "Cookies.json").string();
    // Builds a valid stored entry that expires an hour after kStart, so it is still live on the
    // virtual clock; extra adds members.
    auto cookie = [](const std::string& name, const std::string& extra = {}) {
        return R"({"name":")" + name + R"(","value":"v","domain":"h.test","path":"/","hostOnly":true,"secure":false,)"
            + R"("httpOnly":false,"expires":)" + std::to_string(kStart + 3600) + R"(,"creation":)" + std::to_string(kStart)
            + R"(,"sequence":1)" + extra + "}";
    };
    struct Case {
        const char* name;
        std::string bad;
        const char* problem;
    };
    const Case cases[] = {
        { "not an object", "42", "cookies[1]" },
        { "a member missing", R"({"name":"bad","value":"v"})", "cookies[1].domain" },
        { "a member of another type", cookie("bad", R"(,"lastAccess":"yesterday")"), "cookies[1].lastAccess" },
        { "a path that is no path", R"({"name":"bad","value":"v","domain":"h.test","path":"x","hostOnly":true,"secure":false,"httpOnly":false,"expires":1,"creation":1,"sequence":1})", "cookies[1].path" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string contents = R"({"version":1,"cookies":[)" + cookie("first") + "," + c.bad + "," + cookie("third") + "]}";
        std::ofstream(file, std::ios::trunc) << contents;
        // Removes the copy from the previous case, so each case checks a fresh copy.
        std::filesystem::remove(file + ".unreadable");
        platform::core::LogCapture log;
        CookieStore store(file);
        EXPECT_EQ(store.cookieHeaderForURL("http://h.test/"), "first=v; third=v");
        // Skipping one bad entry does not count as a file error.
        EXPECT_FALSE(store.lastFileError().has_value());
        EXPECT_TRUE(log.contains("Cookie store " + file + ": dropping an unreadable cookie (bad " + c.problem + ")"))
            << ::testing::PrintToString(log.lines());
        std::ifstream aside(file + ".unreadable");
        // The copy holds the file exactly as it was before loading.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), contents) << "kept for a look";
    }
}
