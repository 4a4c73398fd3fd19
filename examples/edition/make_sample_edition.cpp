// Writes a sample edition of "The Nuvarel Courier" for the replica reader:
//
//     make_sample_edition OUTDIR [--pages N] [--seed S]
//
// OUTDIR receives page-NNN.pdf (one page each), page-NNN.jpg (a preview at a quarter of the
// page's size), the overlay badges symbol-play.png, symbol-info.png and symbol-gallery.png
// (48 x 48 pixels), and publication.json, the publication description the reader's
// "publication" property takes, with absolute paths. publication.json is written last and
// renamed into place, so its presence means the edition is complete.
//
// Pages are 595 x 842 points. From four pages on, page N/2 is a double-width panorama
// (1190 x 842) and page N-1 a smaller supplement page (420 x 595). Page identifiers are
// 1001, 1002, ... in page order. Pages 1, 3, 6, 11 and 14 (those that exist) carry 2, 1, 3,
// 1 and 2 overlays. The output depends only on N and S; pages are drawn in parallel.

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Default for both Options::pages and Edition::pageCount, so an edition built without --pages has
// 16 pages.
constexpr int kDefaultPageCount = 16;
// Upper bound checked in parseOptions. At 1000 the page names grow to four digits (page-1000.pdf),
// which removeStalePages' pattern still matches.
constexpr int kMaxPageCount = 1000;
// Used for both the preview size and the drawing scale: a 595 x 842 page gives ceil(148.75) x
// ceil(210.5) = 149 x 211 pixels.
constexpr double kPreviewScale = 0.25;
// The PNG's width and height in pixels; half of it is the centre, (24, 24), that drawSymbol draws
// around.
constexpr int kSymbolSize = 48;
// Page number n gets identifier kFirstPageId + n - 1, so page 1 is 1001 and page 16 is 1016.
constexpr int64_t kFirstPageId = 1001;

// splitmix64: tiny, fast, and the same sequence everywhere (std distributions are not).
class Random {
public:
    // The seed becomes the state directly, so every later value depends only on the seed and on
    // how many draws came before.
    explicit Random(uint64_t seed) : m_state(seed) { }

    // Each call advances the state and returns a mixed copy of it, so the sequence is fixed by the
    // seed alone.
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits and scales them by 2^-53, giving a value in [0, 1) that never reaches
    // 1.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Half-open [low, high), because unit() never reaches 1.
    double between(double low, double high) { return low + (high - low) * unit(); }
    // Inclusive on both ends.
    int range(int low, int high) { return low + static_cast<int>(next() % static_cast<uint64_t>(high - low + 1)); }
    // Always uses one draw, even for probability 0 or 1, so the stream moves the same way whatever
    // the outcome. Probability 0 is never true and 1 always is.
    bool chance(double probability) { return unit() < probability; }
    // Indexes with next() modulo the size, so an empty container must never be passed; a size-8
    // array takes next() % 8.
    template<typename Container>
    const auto& pick(const Container& items) { return items[next() % std::size(items)]; }

private:
    uint64_t m_state;
};

// Derives a separate stream for each salt. PageBuilder passes the page number, so a page's content
// depends only on the edition seed and its number, not on which thread builds it or when.
uint64_t mixSeed(uint64_t seed, uint64_t salt)
{
    Random random(seed ^ (salt * 0xd1b54a32d192ed03ull));
    return random.next();
}

// ---- Words ---------------------------------------------------------------------------

constexpr std::array kLatin {
    "lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing", "elit", "sed", "do",
    "eiusmod", "tempor", "incididunt", "ut", "labore", "et", "dolore", "magna", "aliqua", "enim",
    "ad", "minim", "veniam", "quis", "nostrud", "exercitation", "ullamco", "laboris", "nisi",
    "aliquip", "ex", "ea", "commodo", "consequat", "duis", "aute", "irure", "in", "reprehenderit",
    "voluptate", "velit", "esse", "cillum", "fugiat", "nulla", "pariatur", "excepteur", "sint",
    "occaecat", "cupidatat", "non", "proident", "sunt", "culpa", "qui", "officia", "deserunt",
    "mollit", "anim", "id", "est", "laborum", "portus", "civitas", "mercatus", "navis", "pons",
    "urbs", "forum", "populus", "senatus", "aqua", "ventus", "mare", "litus", "turris", "via",
    "novus", "magnus", "parvus", "bonus", "antiquus", "hodie", "cras", "semper", "numquam",
    "etiam", "tamen", "igitur", "autem", "quoque", "inter", "post", "ante", "contra", "per",
    "sine", "cum", "sub", "super", "apud", "propter", "iuxta", "circa",
};

// plural picks index 1 of the verb pair in headlineText, so "Local bakers" takes the second form.
struct Subject {
    const char* name;
    bool plural;
};
constexpr std::array kSubjects {
    Subject { "City council", false }, Subject { "Harbour authority", false }, Subject { "Local bakers", true },
    Subject { "Rail operator", false }, Subject { "Regional hospital", false }, Subject { "Nuvarel Rovers", true },
    Subject { "Museum of Modern Craft", false }, Subject { "School board", false }, Subject { "Weather service", false },
    Subject { "Ferry workers", true }, Subject { "Market traders", true }, Subject { "Young inventors", true },
    Subject { "Mayor Ilse Varga", false }, Subject { "Chamber orchestra", false }, Subject { "Fishing fleet", false },
    Subject { "University researchers", true }, Subject { "Tram drivers", true }, Subject { "Old town residents", true },
    Subject { "Cycling club", false }, Subject { "Port workers", true },
};
// Singular and plural forms.
constexpr std::array kVerbs {
    std::array { "approves", "approve" }, std::array { "unveils", "unveil" }, std::array { "delays", "delay" },
    std::array { "celebrates", "celebrate" }, std::array { "rejects", "reject" }, std::array { "wins", "win" },
    std::array { "plans", "plan" }, std::array { "debates", "debate" }, std::array { "opens", "open" },
    std::array { "warns of", "warn of" }, std::array { "reaches", "reach" }, std::array { "expands", "expand" },
    std::array { "questions", "question" }, std::array { "backs", "back" }, std::array { "prepares", "prepare" },
};
// Objects follow the verb directly, with no article added.
constexpr std::array kObjects {
    "new tram line", "winter festival budget", "plan for the old harbour", "record season",
    "rise in rents", "bridge repairs", "late-night ferry service", "cup final", "solar roof project",
    "a quieter city centre", "summer timetable", "historic lighthouse", "riverside park",
    "fish market hall", "cheaper bus fares", "second concert hall",
};
// Three of the eight entries are empty, so a headline has no suffix with probability 3/8.
constexpr std::array kSuffixes {
    "", "", "", " after long debate", " despite the rain", " for the first time", " at last",
    " before the summer",
};
constexpr std::array kFirstNames {
    "Anna", "Marek", "Ilse", "Tomas", "Lena", "Pieter", "Sofia", "Jonas", "Mira", "Karel",
    "Nadia", "Oskar", "Vera", "Emil",
};
constexpr std::array kLastNames {
    "Kovac", "Varga", "Lindqvist", "Moreau", "Haller", "Brandt", "Novak", "Esposito", "Dahl",
    "Sato", "Rainer", "Okafor",
};
// Section names for running heads, chosen by (page - 2) modulo 14. Page 2 gets the first, page 15
// the last, and page 16 wraps back to the first.
constexpr std::array kSections {
    "News", "City", "Region", "World", "Economy", "Culture", "Opinion", "Sport", "Science",
    "Travel", "Weather", "Arts", "Business", "Letters",
};
// Each entry is a name and a tagline; advert() draws the name large and the tagline below it.
constexpr std::array kAdverts {
    std::array { "Harbour Market", "Fresh fish every morning, pier 4" },
    std::array { "Varga & Sons", "Furniture built to last since 1921" },
    std::array { "Nuvarel Ferries", "Island hopping, ten departures a day" },
    std::array { "The Lantern Theatre", "Tickets for the spring season now on sale" },
    std::array { "Brandt Bicycles", "Service, repairs and rentals in the old town" },
};

// Only an ASCII lowercase first byte changes; empty or already capitalised words come back
// unchanged.
std::string capitalised(std::string word)
{
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z')
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

// Changes ASCII letters only; every other byte is left as it is.
std::string uppercased(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Takes a word count in [minWords, maxWords], capitalises the first word and ends with a full
// stop. A comma may follow word i only when i is at least 2 and it is not the last word, so a
// three-word sentence never has one.
std::string latinSentence(Random& random, int minWords, int maxWords)
{
    int count = random.range(minWords, maxWords);
    std::string sentence;
    for (int i = 0; i < count; ++i) {
        std::string word = random.pick(kLatin);
        if (i == 0)
            word = capitalised(std::move(word));
        if (!sentence.empty())
            sentence += ' ';
        sentence += word;
        // chance() is reached only when both other conditions hold, so sentence length changes how
        // many draws a sentence uses.
        if (i + 1 < count && i > 1 && random.chance(0.08))
            sentence += ',';
    }
    return sentence + '.';
}

// The verb form follows the subject's plural flag, and the suffix may be empty. A plural subject
// with an empty suffix gives subject, plural verb and object only.
std::string headlineText(Random& random)
{
    const Subject& subject = random.pick(kSubjects);
    return std::string(subject.name) + ' ' + random.pick(kVerbs)[subject.plural ? 1 : 0] + ' ' + random.pick(kObjects)
        + random.pick(kSuffixes);
}

std::string personName(Random& random)
{
    return std::string(random.pick(kFirstNames)) + ' ' + random.pick(kLastNames);
}

// An endless stream of pseudo-Latin body text, paragraph by paragraph.
class WordStream {
public:
    // Holds the page's Random by reference, so body words come from the same stream as headlines
    // and pictures. Reordering any draw changes all later text.
    explicit WordStream(Random& random) : m_random(random) { }

    // A new paragraph is built only when the current one is used up, so the stream never runs dry.
    const std::string& peek()
    {
        if (m_next >= m_words.size())
            nextParagraph();
        return m_words[m_next];
    }
    // Calls peek() first so a paragraph exists, then reports whether the word peek() returns is
    // the paragraph's last.
    bool peekEndsParagraph()
    {
        peek();
        return m_next + 1 == m_words.size();
    }
    void advance() { ++m_next; }
    // Moving m_next to the end drops the unread words, so the next peek() starts a fresh
    // paragraph.
    void skipParagraph() { m_next = m_words.size(); }

private:
    // Builds 2 to 5 sentences of 7 to 18 words each and splits them on single spaces, so commas
    // and full stops stay attached to their words.
    void nextParagraph()
    {
        m_words.clear();
        m_next = 0;
        int sentences = m_random.range(2, 5);
        for (int i = 0; i < sentences; ++i) {
            std::string sentence = latinSentence(m_random, 7, 18);
            size_t start = 0;
            while (start < sentence.size()) {
                size_t end = sentence.find(' ', start);
                if (end == std::string::npos)
                    end = sentence.size();
                // Constructs each word from the sentence, its start and its length.
                m_words.emplace_back(sentence, start, end - start);
                // Skips the space. After the last word, end equals the sentence size, so start
                // passes it and the loop ends.
                start = end + 1;
            }
        }
    }

    Random& m_random;
    std::vector<std::string> m_words;
    size_t m_next { 0 };
};

// ---- Dates ---------------------------------------------------------------------------

struct Date {
    // The defaults describe day 0 of daysFromCivil, a Thursday, index 4 of kWeekdays.
    int year { 1970 };
    int month { 1 };
    int day { 1 };
    int weekday { 4 }; // 0 is Sunday
};

// Days since 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's algorithms).
int64_t daysFromCivil(int year, int month, int day)
{
    // Counts January and February as the end of the previous year, so any leap day falls at the
    // end of the year being counted.
    year -= month <= 2;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t yearOfEra = year - era * 400;
    int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For arguments (1970, 1, 1): year becomes 1969, era 4, yearOfEra 369, dayOfYear 306 and
    // dayOfEra 135080. Then 4 x 146097 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

Date civilFromDays(int64_t days)
{
    Date date;
    // Weekday is taken before days is shifted, and the second branch keeps negative days in 0..6.
    // Day 0 gives 4 (Thursday), day -4 gives 0, and day -5 gives (0 % 7) + 6 = 6.
    date.weekday = static_cast<int>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t dayOfEra = days - era * 146097;
    int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    date.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    date.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    // Adds one year back for January and February, undoing the shift daysFromCivil applies.
    date.year = static_cast<int>(yearOfEra + era * 400 + (date.month <= 2));
    return date;
}

constexpr std::array kWeekdays { "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday" };
constexpr std::array kMonths { "January", "February", "March", "April", "May", "June", "July", "August",
    "September", "October", "November", "December" };

// Formats "Weekday, D Month YYYY", with no leading zero on the day. weekday must be 0..6 and month
// 1..12, because both index arrays.
std::string longDate(const Date& date)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s, %d %s %d", kWeekdays[date.weekday], date.day, kMonths[date.month - 1], date.year);
    return text;
}

// ---- Page model ----------------------------------------------------------------------

struct Color {
    // The defaults are the body ink colour; kInk below is simply this default.
    double r { 0.08 };
    double g { 0.08 };
    double b { 0.1 };
};
constexpr Color kInk {};
constexpr Color kGrey { 0.38, 0.38, 0.4 };
constexpr Color kAccent { 0.68, 0.1, 0.12 };
constexpr Color kWhite { 1, 1, 1 };

// Faces are chosen by family name through cairo's toy font API in TextMeasurer and drawPage alike,
// so measuring and drawing use the same resolved face.
constexpr const char* kSerif = "DejaVu Serif Condensed";
constexpr const char* kSans = "DejaVu Sans Condensed";
constexpr const char* kTitleFace = "DejaVu Serif";

struct Font {
    const char* family { kSerif };
    cairo_font_slant_t slant { CAIRO_FONT_SLANT_NORMAL };
    cairo_font_weight_t weight { CAIRO_FONT_WEIGHT_NORMAL };
    double size { 8 };

    // Lets drawPage skip reselecting the face when consecutive runs share a font.
    bool operator==(const Font&) const = default;
};

// Helpers for the six family, slant and weight combinations the layout uses; only the size varies
// per call.
Font serif(double size) { return { kSerif, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL, size }; }
Font serifBold(double size) { return { kSerif, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD, size }; }
Font serifItalic(double size) { return { kSerif, CAIRO_FONT_SLANT_ITALIC, CAIRO_FONT_WEIGHT_NORMAL, size }; }
Font sans(double size) { return { kSans, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL, size }; }
Font sansBold(double size) { return { kSans, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD, size }; }
Font sansItalic(double size) { return { kSans, CAIRO_FONT_SLANT_ITALIC, CAIRO_FONT_WEIGHT_NORMAL, size }; }

// A box in points with y growing downward, as cairo's default user space has it.
struct Rect {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };

    double right() const { return x + width; }
    double bottom() const { return y + height; }
};

struct TextRun {
    Font font;
    double x { 0 };
    double baseline { 0 };
    std::string text;
    Color color;
    double wordSpacing { 0 }; // added to every space, to justify the line
};

// A straight line from (x0, y0) to (x1, y1). drawPage strokes it with butt caps, so it ends
// exactly at its end points.
struct Rule {
    double x0, y0, x1, y1;
    double width { 0.5 };
    Color color { kInk };
};

enum class PictureKind { Landscape, Portrait, Skyline, Chart, Shapes };

// Only the kind and seed are stored. drawPicture rebuilds a Random from the seed, so the PDF and
// the preview draw the same picture.
struct Picture {
    Rect frame;
    PictureKind kind { PictureKind::Landscape };
    uint64_t seed { 0 };
};

// An advert background, filled with a vertical gradient from the top colour to the bottom colour
// and then outlined.
struct Panel {
    Rect frame;
    Color top;
    Color bottom;
};

// A place on the page where an overlay fits, in points.
struct Anchor {
    double x { 0 };
    double y { 0 };
    // Alignment is written to the JSON unchanged. The builder uses (0.5, 0.5) for picture centres,
    // (0, 1) for picture corners and (1, 0) for story corners.
    double alignmentX { 0.5 };
    double alignmentY { 0.5 };
};

// Everything needed to draw one page, in points. drawPage paints panels, pictures, rules and texts
// in that order, and the three anchor lists feed overlays().
struct PageLayout {
    double width { 595 };
    double height { 842 };
    std::vector<Panel> panels;
    std::vector<Picture> pictures;
    std::vector<Rule> rules;
    std::vector<TextRun> texts;
    std::vector<Anchor> pictureCentres;
    std::vector<Anchor> pictureCorners;
    std::vector<Anchor> storyCorners;
};

// The default is the regular page: 595 x 842 points, five columns and a 36-point margin.
struct PageFormat {
    double width { 595 };
    double height { 842 };
    int columns { 5 };
    double margin { 36 };
};

// With 16 pages, page 8 is the 1190-wide ten-column panorama and page 15 the 420 x 595
// three-column supplement. With 4 pages they are pages 2 and 3. From 4 pages on, count/2 is always
// below count - 1, so the two never coincide.
PageFormat formatOf(int number, int count)
{
    if (count >= 4 && number == count / 2)
        return { 1190, 842, 10, 36 };
    if (count >= 4 && number == count - 1)
        return { 420, 595, 3, 28 };
    return {};
}

// Shared read-only by all worker threads through the work lambda; the builder only reads it.
struct Edition {
    uint64_t seed { 0 };
    int pageCount { kDefaultPageCount };
    Date date;
    int issueNumber { 0 };
    // Year, month and day packed into decimal digits as YYYYMMDD by run().
    int64_t publicationId { 0 };
};

// ---- Text measuring ------------------------------------------------------------------

void applyUnhintedMetrics(cairo_t* cr)
{
    // Unhinted metrics scale linearly, so the layout measured here fits the PDF and the
    // quarter-size preview alike.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    // cairo copies the options into the context, so they can be destroyed straight after.
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
}

// Measures text on a 1 x 1 image surface that is never shown. Each worker thread makes its own,
// since neither the context nor the cache is shared or locked.
class TextMeasurer {
public:
    TextMeasurer()
        : m_surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1))
        , m_cr(cairo_create(m_surface))
    {
        applyUnhintedMetrics(m_cr);
    }
    ~TextMeasurer()
    {
        cairo_destroy(m_cr);
        cairo_surface_destroy(m_surface);
    }
    TextMeasurer(const TextMeasurer&) = delete;
    TextMeasurer& operator=(const TextMeasurer&) = delete;

    // The advance of the text; words repeat a lot, so widths are cached.
    double width(const Font& font, std::string_view text)
    {
        // The key joins the family, the slant and weight as digit characters, the raw bytes of the
        // size, and the text. The same word at 8 and at 8.2 points therefore gets two entries.
        std::string key;
        key.reserve(text.size() + 24);
        key += font.family;
        key += static_cast<char>('0' + font.slant);
        key += static_cast<char>('0' + font.weight);
        key.append(reinterpret_cast<const char*>(&font.size), sizeof font.size);
        key += text;
        if (auto found = m_cache.find(key); found != m_cache.end())
            return found->second;
        cairo_select_font_face(m_cr, font.family, font.slant, font.weight);
        cairo_set_font_size(m_cr, font.size);
        // Copied because cairo_text_extents needs a terminated string, and the view may point into
        // the middle of a larger one.
        std::string terminated(text);
        cairo_text_extents_t extents;
        cairo_text_extents(m_cr, terminated.c_str(), &extents);
        // The advance, not the ink extent, is cached and returned. Summing word and space advances
        // therefore gives a line's width as drawn.
        m_cache.emplace(std::move(key), extents.x_advance);
        return extents.x_advance;
    }

private:
    cairo_surface_t* m_surface { nullptr };
    cairo_t* m_cr { nullptr };
    std::unordered_map<std::string, double> m_cache;
};

// ---- Page layout ---------------------------------------------------------------------

enum class StoryRole { Lead, Secondary, Briefs };

// A rectangle of the column grid: firstColumn and columns index the page's columns, and top and
// bottom are in points.
struct Block {
    int firstColumn { 0 };
    int columns { 1 };
    double top { 0 };
    double bottom { 0 };
    StoryRole role { StoryRole::Secondary };
};

// Builds one page's layout from that page's own Random stream. Members initialise in declaration
// order, so m_random exists before m_words takes a reference to it. m_format is also set before
// the constructor body derives the column geometry from it.
class PageBuilder {
public:
    PageBuilder(const Edition& edition, int number, TextMeasurer& measurer)
        : m_edition(edition)
        , m_number(number)
        , m_format(formatOf(number, edition.pageCount))
        , m_measurer(measurer)
        , m_random(mixSeed(edition.seed, static_cast<uint64_t>(number)))
        , m_words(m_random)
    {
        m_layout.width = m_format.width;
        m_layout.height = m_format.height;
        m_left = m_format.margin;
        m_right = m_format.width - m_format.margin;
        // A regular page gives (559 - 36 - 4 x 10) / 5 = 96.6 points per column. The panorama
        // gives (1154 - 36 - 90) / 10 = 102.8, and the supplement (392 - 28 - 20) / 3, about
        // 114.7.
        m_columnWidth = (m_right - m_left - (m_format.columns - 1) * kGutter) / m_format.columns;
    }

    PageLayout build()
    {
        // Header, then footer, then body, always in this order, so the random draws always come in
        // the same sequence. The layout is moved out, so a builder builds once.
        double top = m_number == 1 ? masthead() : runningHead();
        double bottom = footer();
        arrange(top, bottom);
        return std::move(m_layout);
    }

private:
    static constexpr double kGutter = 10;
    static constexpr double kBlockGap = 9;

    // Column 2 on a regular page starts at 36 + 2 x 106.6 = 249.2.
    double columnX(int column) const { return m_left + column * (m_columnWidth + kGutter); }
    // Two regular columns span 2 x 96.6 + 10 = 203.2 points, the gutter between them included.
    double spanWidth(int columns) const { return columns * m_columnWidth + (columns - 1) * kGutter; }

    void text(const Font& font, double x, double baseline, std::string content, Color color = kInk)
    {
        m_layout.texts.push_back({ font, x, baseline, std::move(content), color, 0 });
    }
    void centredText(const Font& font, double centre, double baseline, std::string content, Color color = kInk)
    {
        // Centres by measured advance: a 100-point line centred at 297.5 starts at 247.5.
        double x = centre - m_measurer.width(font, content) / 2;
        text(font, x, baseline, std::move(content), color);
    }
    void rightText(const Font& font, double right, double baseline, std::string content, Color color = kInk)
    {
        double x = right - m_measurer.width(font, content);
        text(font, x, baseline, std::move(content), color);
    }
    void rule(double x0, double y0, double x1, double y1, double width = 0.5, Color color = kInk)
    {
        m_layout.rules.push_back({ x0, y0, x1, y1, width, color });
    }

    // Greedy wrap on single spaces. A word moves to a new line only when the current line is not
    // empty, so a word wider than width still gets a line of its own. Empty content gives no
    // lines.
    std::vector<std::string> wrap(const Font& font, std::string_view content, double width)
    {
        std::vector<std::string> lines;
        std::string line;
        double space = m_measurer.width(font, " ");
        double lineWidth = 0;
        size_t start = 0;
        while (start < content.size()) {
            size_t end = content.find(' ', start);
            if (end == std::string_view::npos)
                end = content.size();
            std::string_view word = content.substr(start, end - start);
            double wordWidth = m_measurer.width(font, word);
            if (!line.empty() && lineWidth + space + wordWidth > width) {
                lines.push_back(std::move(line));
                line.clear();
                lineWidth = 0;
            }
            if (!line.empty()) {
                line += ' ';
                lineWidth += space;
            }
            line += word;
            lineWidth += wordWidth;
            start = end + 1;
        }
        if (!line.empty())
            lines.push_back(std::move(line));
        return lines;
    }

    // Writes wrapped lines from the top edge down; returns the bottom of the last line.
    double paragraph(const Font& font, double x, double top, double width, std::string_view content,
        size_t maxLines, Color color = kInk, double leading = 1.18)
    {
        // The first baseline sits 0.92 x size below top. Lines past maxLines are dropped without
        // any mark.
        double baseline = top + font.size * 0.92;
        auto lines = wrap(font, content, width);
        if (lines.size() > maxLines)
            lines.resize(maxLines);
        for (auto& line : lines) {
            text(font, x, baseline, std::move(line), color);
            baseline += font.size * leading;
        }
        // Undoes the last step and adds 0.3 x size. One 10-point line from top 0 at leading 1.18
        // returns 9.2 + 3 = 12.2, and with no lines the result is top + 0.04 x size.
        return baseline - font.size * leading + font.size * 0.3;
    }

    // Only page 1 gets the masthead; its return value is the top of the body area.
    double masthead()
    {
        double centre = m_format.width / 2;
        double y = m_format.margin;
        text(sans(7), m_left, y + 7, "Independent since 1887", kGrey);
        rightText(sans(7), m_right, y + 7, "nuvarel-courier.example", kGrey);

        Font title { kTitleFace, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD, 48 };
        double natural = m_measurer.width(title, "The Nuvarel Courier");
        // Scales the title to 86% of the text width, never above 48. With 523 points of width and
        // a natural advance of 500, the size becomes 48 x 523 x 0.86 / 500, about 43.2.
        title.size = std::min(48.0, 48.0 * (m_right - m_left) * 0.86 / natural);
        centredText(title, centre, y + 14 + title.size * 0.9, "The Nuvarel Courier");
        // Moves below the title by 1.12 times its size, so a smaller title also shortens the
        // masthead.
        y += 14 + title.size * 1.12;

        rule(m_left, y, m_right, y, 2);
        rule(m_left, y + 3, m_right, y + 3, 0.5);
        char issue[48];
        std::snprintf(issue, sizeof issue, "No. %d", m_edition.issueNumber);
        Font dateline = sansBold(7.5);
        text(dateline, m_left, y + 13, uppercased(longDate(m_edition.date)));
        centredText(dateline, centre, y + 13, issue);
        rightText(dateline, m_right, y + 13, "Price 2.50");
        y += 18;
        rule(m_left, y, m_right, y, 0.5);
        return y + 10;
    }

    double runningHead()
    {
        // Even pages put the page number at the left edge and odd pages at the right, with the
        // section name beside it towards the centre.
        bool outerLeft = m_number % 2 == 0;
        double baseline = m_format.margin - 8;
        std::string number = std::to_string(m_number);
        // Only called from page 2 on, so the index starts at 0 for page 2.
        std::string section = uppercased(kSections[static_cast<size_t>(m_number - 2) % kSections.size()]);
        Font numberFont = sansBold(12);
        Font sectionFont = sansBold(9);
        double numberWidth = m_measurer.width(numberFont, number);
        if (outerLeft) {
            text(numberFont, m_left, baseline, number);
            text(sectionFont, m_left + numberWidth + 8, baseline, section, kAccent);
        } else {
            rightText(numberFont, m_right, baseline, number);
            // The section name ends 8 points left of the right-aligned number.
            rightText(sectionFont, m_right - numberWidth - 8, baseline, section, kAccent);
        }
        centredText(sans(7), m_format.width / 2, baseline, "THE NUVAREL COURIER  |  " + uppercased(longDate(m_edition.date)), kGrey);
        // The rule under the running head sits 2 points above the top margin, and the body starts
        // 10 points below it.
        double y = m_format.margin - 2;
        rule(m_left, y, m_right, y, 1);
        return y + 10;
    }

    double footer()
    {
        // The footer rule lies 8 points into the bottom margin, and the returned body bottom sits
        // 8 points above it, at height minus margin.
        double y = m_format.height - m_format.margin + 8;
        rule(m_left, y, m_right, y, 0.4, kGrey);
        Font font = sans(6.5);
        std::string page = "Page " + std::to_string(m_number);
        std::string site = "nuvarel-courier.example";
        // Page number and site swap sides on even and odd pages, mirroring the running head.
        if (m_number % 2 == 0) {
            text(font, m_left, y + 9, page, kGrey);
            rightText(font, m_right, y + 9, site, kGrey);
        } else {
            text(font, m_left, y + 9, site, kGrey);
            rightText(font, m_right, y + 9, page, kGrey);
        }
        return y - 8;
    }

    // Splits columns into groups of two to four, never leaving a single column alone.
    std::vector<int> partition(int columns)
    {
        // Three columns split into {1, 2} half the time, and otherwise three or fewer stay whole.
        // Wider spans take parts of 2 to 4, and a part that would leave one column grows by one,
        // or a 4 shrinks to 3. For 10 columns, draws of 2, 2, 2 and 3 give {2, 2, 2, 4}.
        std::vector<int> parts;
        if (columns <= 3) {
            if (columns == 3 && m_random.chance(0.5))
                return { 1, 2 };
            return { columns };
        }
        int remaining = columns;
        while (remaining > 0) {
            // When the draw exceeds remaining, min caps it, so the last part can be the whole
            // remaining 2 or 3.
            int part = std::min(remaining, m_random.range(2, 4));
            if (remaining - part == 1)
                part = part < 4 ? part + 1 : part - 1;
            parts.push_back(part);
            remaining -= part;
        }
        // The loop's draws are made even when this override replaces its result, so the stream's
        // position does not depend on the outcome.
        if (columns == 5 && m_random.chance(0.3))
            return { 1, 2, 2 };
        return parts;
    }

    // Chooses one of two layouts. One is a tall lead beside a stack of two stories. The other is a
    // full-width lead over a row of blocks, optionally with an advert at the bottom.
    void arrange(double top, double bottom)
    {
        int columns = m_format.columns;
        // Never on page 1, and only with five or more columns. leadColumns is then 3 of 5 or 6 of
        // 10.
        if (m_number != 1 && columns >= 5 && m_random.chance(0.3)) {
            // A tall story beside a stack of two.
            int leadColumns = columns * 3 / 5;
            // The stack splits between 48% and 60% of the body height, leaving kBlockGap above the
            // lower story.
            double split = top + (bottom - top) * m_random.between(0.48, 0.6);
            story({ 0, leadColumns, top, bottom, StoryRole::Lead });
            story({ leadColumns, columns - leadColumns, top, split - kBlockGap, StoryRole::Secondary });
            story({ leadColumns, columns - leadColumns, split, bottom, StoryRole::Secondary });
            // One rule goes above the lower story of the stack, and one runs down the gutter to
            // the left of the whole stack.
            separate({ leadColumns, columns - leadColumns, split, bottom, StoryRole::Secondary }, true, false);
            separate({ leadColumns, columns - leadColumns, top, bottom, StoryRole::Secondary }, false, true);
            return;
        }

        // Off page 1 there is a 35% chance of an advert over the bottom 15% to 20%, with 10 points
        // above its frame for the label. The stories then end kBlockGap above that.
        if (m_number != 1 && m_random.chance(0.35)) {
            double advertTop = bottom - (bottom - top) * m_random.between(0.15, 0.2);
            advert({ m_left, advertTop + 10, m_right - m_left, bottom - advertTop - 10 });
            bottom = advertTop - kBlockGap;
        }
        // Page 1 always splits at 58%. Only other pages draw a split, since the conditional
        // evaluates just one branch.
        double split = top + (bottom - top) * (m_number == 1 ? 0.58 : m_random.between(0.48, 0.62));
        story({ 0, columns, top, split - kBlockGap, StoryRole::Lead });
        int column = 0;
        for (int part : partition(columns)) {
            // A one-column part gets briefs, and wider parts get a secondary story.
            Block block { column, part, split, bottom, part == 1 ? StoryRole::Briefs : StoryRole::Secondary };
            // Every lower block gets a rule above it; only blocks after the first get a rule to
            // their left.
            separate(block, true, column > 0);
            if (block.role == StoryRole::Briefs)
                briefs(block);
            else
                story(block);
            column += part;
        }
    }

    // Rules above a block and to its left, in the middle of the gaps between blocks.
    void separate(const Block& block, bool above, bool left)
    {
        double x = columnX(block.firstColumn);
        if (above) {
            double y = block.top - kBlockGap / 2;
            rule(x, y, x + spanWidth(block.columns), y, 0.8);
        }
        if (left) {
            // The vertical rule sits in the middle of the gutter before the block's first column.
            double ruleX = x - kGutter / 2;
            rule(ruleX, block.top, ruleX, block.bottom, 0.5);
        }
    }

    void story(const Block& block)
    {
        bool lead = block.role == StoryRole::Lead;
        double x = columnX(block.firstColumn);
        double width = spanWidth(block.columns);
        double y = block.top;
        // Records the block's top-right corner, alignment (1, 0), as a place for an info badge.
        m_layout.storyCorners.push_back({ x + width, y, 1, 0 });

        if (lead) {
            const char* kicker = m_random.pick(std::array { "EXCLUSIVE", "ANALYSIS", "REPORT", "INTERVIEW", "FEATURE" });
            text(sansBold(7.5), x, y + 7, kicker, kAccent);
            y += 11;
        }
        // Lead headlines start at 40 points on ten columns, 22 on three or fewer and 30 otherwise.
        // Other stories start at 18 from three columns, else 15.
        double size = lead ? (m_format.columns >= 10 ? 40 : m_format.columns <= 3 ? 22 : 30) : block.columns >= 3 ? 18 : 15;
        std::string headline = headlineText(m_random);
        Font headlineFont = serifBold(size);
        // Shrinks by 2 points until the headline fits three lines or the size is no longer above
        // 11. From 18 it can end at 10, and from 15 at 11. paragraph() then cuts anything beyond
        // three lines.
        while (wrap(headlineFont, headline, width).size() > 3 && headlineFont.size > 11)
            headlineFont.size -= 2;
        y = paragraph(headlineFont, x, y, width, headline, 3, kInk, 1.05) + 2;
        // Only a lead gets a standfirst, at most two grey italic lines.
        if (lead)
            y = paragraph(serifItalic(10.5), x, y + 2, width, latinSentence(m_random, 12, 20), 2, kGrey) + 2;
        text(sansBold(6.5), x, y + 7, "BY " + uppercased(personName(m_random)), kGrey);
        y += 13;

        double bodyTop = y;
        double bodyBottom = block.bottom;
        int pictureColumns = 0;
        double pictureBottom = bodyTop;
        // A lead always asks for a picture. The 50% draw is made only for other stories, because
        // of the short-circuit.
        bool withPicture = lead || m_random.chance(0.5);
        // A picture also needs more than 120 points of body height below the byline.
        if (withPicture && bodyBottom - bodyTop > 120) {
            // Lead pictures take max(2, (3 x columns + 2) / 5) columns, so 5 gives 3, 10 gives 6
            // and 3 gives 2. Other pictures take at most 2, and a single column keeps 1.
            pictureColumns = lead ? std::max(2, (block.columns * 3 + 2) / 5) : std::min(block.columns, 2);
            if (block.columns == 1)
                pictureColumns = 1;
            pictureBottom = picture(x, bodyTop, spanWidth(pictureColumns), bodyBottom - bodyTop, lead);
        }

        const Font body = serif(8.2);
        double leading = 10;
        std::vector<Rect> columns;
        for (int i = 0; i < block.columns; ++i) {
            // Columns under the picture start below its caption; the rest start at the byline.
            double top = i < pictureColumns ? pictureBottom : bodyTop;
            double columnLeft = columnX(block.firstColumn + i);
            // A column with room for fewer than two lines is skipped, but its separating rule is
            // still drawn.
            if (bodyBottom - top >= leading * 2)
                columns.push_back({ columnLeft, top, m_columnWidth, bodyBottom - top });
            if (i > 0) {
                double ruleTop = i < pictureColumns ? pictureBottom : bodyTop;
                rule(columnLeft - kGutter / 2, ruleTop, columnLeft - kGutter / 2, bodyBottom - 2, 0.3, kGrey);
            }
        }
        // Text runs through the kept columns in order, continuing from one to the next.
        flow(columns, body, leading);
    }

    // Short items stacked in one column.
    void briefs(const Block& block)
    {
        double x = columnX(block.firstColumn);
        double width = spanWidth(block.columns);
        double y = block.top;
        text(sansBold(8), x, y + 8, "IN BRIEF", kAccent);
        y += 14;
        Font body = serif(7.8);
        // Adds items while more than 60 points remain. Each item is a headline and then a body box
        // sized for 4 to 8 lines, cut at the block's bottom.
        while (block.bottom - y > 60) {
            y = paragraph(serifBold(10.5), x, y, width, headlineText(m_random), 3) + 3;
            int lines = m_random.range(4, 8);
            double available = block.bottom - y;
            std::vector<Rect> column { { x, y, width, std::min(available, lines * 9.5 + 2) } };
            flow(column, body, 9.5);
            // Advances by the box's height, not by the text drawn, since flow fills every line
            // that fits.
            y += column[0].height + 4;
            // The short centred divider is drawn only while more than 60 points remain below it.
            if (block.bottom - y > 60)
                rule(x + width * 0.3, y, x + width * 0.7, y, 0.4, kGrey);
            y += 6;
        }
    }

    // Draws a picture and its caption at the top of the span; returns where text resumes.
    double picture(double x, double top, double width, double available, bool lead)
    {
        // Lead pictures are never charts or abstract shapes.
        PictureKind kind = lead ? m_random.pick(std::array { PictureKind::Landscape, PictureKind::Skyline, PictureKind::Portrait })
                                : m_random.pick(std::array { PictureKind::Landscape, PictureKind::Portrait, PictureKind::Skyline,
                                      PictureKind::Chart, PictureKind::Shapes });
        // Aspect is height over width: portraits 1.2, charts 0.7, others 0.64. Height is capped at
        // 60% of the available space for a lead and 50% otherwise. A 203.2-wide landscape with 500
        // points available is about 130 high.
        double aspect = kind == PictureKind::Portrait ? 1.2 : kind == PictureKind::Chart ? 0.7 : 0.64;
        double height = std::min(width * aspect, available * (lead ? 0.6 : 0.5));
        Rect frame { x, top, width, height };
        // The picture's own seed is drawn now from the page stream, which fixes its content at
        // layout time.
        m_layout.pictures.push_back({ frame, kind, m_random.next() });
        // The centre, alignment (0.5, 0.5), is the play badge's place. The lower-left corner, 4
        // points in with alignment (0, 1), is the gallery badge's.
        m_layout.pictureCentres.push_back({ frame.x + frame.width / 2, frame.y + frame.height / 2, 0.5, 0.5 });
        m_layout.pictureCorners.push_back({ frame.x + 4, frame.bottom() - 4, 0, 1 });
        std::string caption = latinSentence(m_random, 6, 14) + " Photo: " + personName(m_random);
        // The caption, at most two lines, starts 3 points under the frame, and text resumes 6
        // points below it.
        return paragraph(sansItalic(6.5), x, frame.bottom() + 3, width, caption, 2, kGrey) + 6;
    }

    void advert(const Rect& frame)
    {
        const auto& words = m_random.pick(kAdverts);
        Color top { m_random.between(0.1, 0.5), m_random.between(0.2, 0.5), m_random.between(0.4, 0.8) };
        // The bottom colour is a darker version of the top one, which gives the panel its
        // gradient.
        Color bottom { top.r * 0.45, top.g * 0.45, top.b * 0.5 };
        m_layout.panels.push_back({ frame, top, bottom });
        centredText(sans(5.5), frame.x + frame.width / 2, frame.y - 3, "ADVERTISEMENT", kGrey);
        double centre = frame.x + frame.width / 2;
        // The name is at most 26 points, otherwise 38% of the panel height. It is centred just
        // below the panel's middle, with the tagline 15 points under it.
        Font name = sansBold(std::min(26.0, frame.height * 0.38));
        centredText(name, centre, frame.y + frame.height * 0.52, words[0], kWhite);
        centredText(sans(9), centre, frame.y + frame.height * 0.52 + 15, words[1], kWhite);
    }

    // Fills the columns in order with justified body text, until the last one is full.
    void flow(const std::vector<Rect>& columns, const Font& font, double leading)
    {
        // Fills each column line by line from the shared WordStream. The paragraph state carries
        // over from column to column and is reset only at the end.
        double space = m_measurer.width(font, " ");
        for (const Rect& column : columns) {
            // A line is placed while its baseline plus a quarter of the font size stays inside the
            // column; baselines step by leading.
            for (double baseline = column.y + font.size; baseline + font.size * 0.25 <= column.bottom(); baseline += leading) {
                // A paragraph's first line is indented by the font size, except for the first
                // paragraph of a story.
                double indent = m_paragraphStart && !m_firstParagraph ? font.size : 0;
                std::string line;
                double natural = indent;
                int spaces = 0;
                bool endsParagraph = false;
                // Adds words until the next one would overflow. The first word goes in regardless,
                // so an over-wide word still gets placed and the loop never stalls.
                while (true) {
                    const std::string& word = m_words.peek();
                    double wordWidth = m_measurer.width(font, word);
                    double needed = line.empty() ? wordWidth : space + wordWidth;
                    if (!line.empty() && natural + needed > column.width)
                        break;
                    if (!line.empty()) {
                        line += ' ';
                        ++spaces;
                    }
                    line += word;
                    natural += needed;
                    // Read before advance(), because peekEndsParagraph looks at the word about to
                    // be taken.
                    endsParagraph = m_words.peekEndsParagraph();
                    m_words.advance();
                    if (endsParagraph)
                        break;
                }
                double spacing = 0;
                // Spreads the slack over the spaces: 6.6 points over 6 spaces gives 1.1 each. A
                // paragraph's last line stays unjustified, and so does any line that would need
                // more than 2.5 spaces' width per gap.
                if (!endsParagraph && spaces > 0) {
                    spacing = (column.width - natural) / spaces;
                    if (spacing > space * 2.5)
                        spacing = 0;
                }
                m_layout.texts.push_back({ font, column.x + indent, baseline, std::move(line), kInk, spacing });
                // Carried to the next line, including a line in the next column, so the indent
                // follows it.
                m_paragraphStart = endsParagraph;
                if (endsParagraph)
                    m_firstParagraph = false;
            }
        }
        // The next story starts with a fresh paragraph.
        m_words.skipParagraph();
        m_paragraphStart = true;
        m_firstParagraph = true;
    }

    // A reference, so the Edition must outlive the builder, as it does in run()'s work lambda.
    const Edition& m_edition;
    int m_number { 1 };
    PageFormat m_format;
    TextMeasurer& m_measurer;
    Random m_random;
    WordStream m_words;
    PageLayout m_layout;
    double m_left { 0 };
    double m_right { 0 };
    double m_columnWidth { 0 };
    // Whether the next line starts a paragraph. Together with m_firstParagraph, this leaves each
    // story's first paragraph unindented.
    bool m_paragraphStart { true };
    bool m_firstParagraph { true };
};

// ---- Drawing -------------------------------------------------------------------------

void setColor(cairo_t* cr, Color color, double alpha = 1)
{
    cairo_set_source_rgba(cr, color.r, color.g, color.b, alpha);
}

// Paints the rectangle from the top colour at its upper edge to the bottom colour at its lower
// edge. The gradient stays the source, so callers set a new one before drawing more.
void verticalGradient(cairo_t* cr, const Rect& area, Color top, Color bottom)
{
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, area.y, 0, area.bottom());
    cairo_pattern_add_color_stop_rgb(gradient, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(gradient, 1, bottom.r, bottom.g, bottom.b);
    cairo_set_source(cr, gradient);
    cairo_rectangle(cr, area.x, area.y, area.width, area.height);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
}

// Adds an ellipse to the path as a unit circle under a scaled transform. cairo keeps the path in
// device space, so restoring the transform keeps the shape. new_sub_path avoids a line from any
// current point, and the caller fills.
void ellipse(cairo_t* cr, double cx, double cy, double rx, double ry)
{
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
}

Color randomColor(Random& random, double low, double high)
{
    return { random.between(low, high), random.between(low, high), random.between(low, high) };
}

// Every picture function draws from its Random in a fixed order, so reordering or adding a draw
// changes the picture for every seed.
void drawLandscape(cairo_t* cr, const Rect& r, Random& random)
{
    bool dusk = random.chance(0.4);
    double horizon = r.y + r.height * random.between(0.5, 0.65);
    // The sky reaches one point past the horizon, so no gap shows where the ground begins.
    verticalGradient(cr, { r.x, r.y, r.width, horizon - r.y + 1 },
        dusk ? Color { 0.25, 0.2, 0.5 } : Color { 0.3, 0.55, 0.88 },
        dusk ? Color { 0.98, 0.62, 0.38 } : Color { 0.86, 0.93, 1.0 });

    double sunX = r.x + r.width * random.between(0.15, 0.85);
    double sunY = horizon - r.height * random.between(0.15, 0.35);
    double radius = r.width * 0.06;
    // A radial glow fading from alpha 0.9 to 0 is filled over the sky only, and the sun disc goes
    // on top.
    cairo_pattern_t* glow = cairo_pattern_create_radial(sunX, sunY, radius * 0.8, sunX, sunY, radius * 3);
    cairo_pattern_add_color_stop_rgba(glow, 0, 1, 0.95, 0.7, 0.9);
    cairo_pattern_add_color_stop_rgba(glow, 1, 1, 0.95, 0.7, 0);
    cairo_set_source(cr, glow);
    cairo_rectangle(cr, r.x, r.y, r.width, horizon - r.y);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
    cairo_set_source_rgb(cr, 1, 0.93, 0.6);
    cairo_arc(cr, sunX, sunY, radius, 0, 2 * M_PI);
    cairo_fill(cr);

    // Three ridges, each darker and with a lower maximum peak, drawn back to front so nearer
    // ridges cover farther ones.
    for (int layer = 0; layer < 3; ++layer) {
        double shade = 0.55 - layer * 0.15;
        cairo_set_source_rgb(cr, shade * 0.7, shade * 0.8, shade + 0.1);
        double peak = r.height * (0.35 - layer * 0.08);
        // Each ridge starts one point below the horizon and closes along it before filling.
        cairo_move_to(cr, r.x, horizon + 1);
        int steps = 7;
        for (int i = 0; i <= steps; ++i)
            cairo_line_to(cr, r.x + r.width * i / steps, horizon - peak * random.between(0.2, 1.0));
        cairo_line_to(cr, r.right(), horizon + 1);
        cairo_close_path(cr);
        cairo_fill(cr);
    }

    verticalGradient(cr, { r.x, horizon, r.width, r.bottom() - horizon }, { 0.35, 0.58, 0.3 }, { 0.18, 0.36, 0.16 });
    // 3 to 8 trees, each a brown trunk with a triangular crown drawn over it.
    int trees = random.range(3, 8);
    for (int i = 0; i < trees; ++i) {
        double tx = r.x + r.width * random.between(0.05, 0.95);
        double ty = horizon + (r.bottom() - horizon) * random.between(0.2, 0.8);
        double th = r.height * random.between(0.12, 0.22);
        cairo_set_source_rgb(cr, 0.35, 0.22, 0.12);
        cairo_rectangle(cr, tx - th * 0.04, ty - th * 0.2, th * 0.08, th * 0.2);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.08, 0.3 + random.between(0, 0.1), 0.12);
        cairo_move_to(cr, tx - th * 0.25, ty - th * 0.2);
        cairo_line_to(cr, tx, ty - th);
        cairo_line_to(cr, tx + th * 0.25, ty - th * 0.2);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
}

// Draws back to front: backdrop, shoulders as an ellipse centred on the bottom edge (half clipped
// away by drawPicture), neck, head, hair, eyes and mouth.
void drawPortrait(cairo_t* cr, const Rect& r, Random& random)
{
    Color backdrop = randomColor(random, 0.55, 0.85);
    verticalGradient(cr, r, backdrop, { backdrop.r * 0.6, backdrop.g * 0.6, backdrop.b * 0.6 });
    double cx = r.x + r.width / 2;
    Color skin = random.pick(std::array { Color { 0.96, 0.8, 0.66 }, Color { 0.78, 0.57, 0.42 }, Color { 0.5, 0.34, 0.24 } });
    Color clothes = randomColor(random, 0.1, 0.5);

    setColor(cr, clothes);
    ellipse(cr, cx, r.bottom(), r.width * 0.44, r.height * 0.3);
    cairo_fill(cr);
    setColor(cr, skin);
    cairo_rectangle(cr, cx - r.width * 0.07, r.y + r.height * 0.5, r.width * 0.14, r.height * 0.2);
    cairo_fill(cr);
    ellipse(cr, cx, r.y + r.height * 0.42, r.width * 0.19, r.height * 0.18);
    cairo_fill(cr);
    setColor(cr, randomColor(random, 0.05, 0.35));
    // The hair is a slightly larger ellipse clipped to the top 36% of the frame, so only its crown
    // shows above the face.
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height * 0.36);
    cairo_clip(cr);
    ellipse(cr, cx, r.y + r.height * 0.4, r.width * 0.205, r.height * 0.185);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
    for (double side : { -1.0, 1.0 }) {
        ellipse(cr, cx + side * r.width * 0.07, r.y + r.height * 0.42, r.width * 0.018, r.height * 0.012);
        cairo_fill(cr);
    }
    cairo_set_line_width(cr, std::max(0.6, r.width * 0.012));
    // With y pointing down, an arc from 0.2π to 0.8π runs along the lower side of the circle,
    // giving a smile.
    cairo_arc(cr, cx, r.y + r.height * 0.45, r.width * 0.07, 0.2 * M_PI, 0.8 * M_PI);
    cairo_stroke(cr);
}

// Buildings run left to right from just outside the left edge until one passes the right edge;
// drawPicture's clip trims the overhang.
void drawSkyline(cairo_t* cr, const Rect& r, Random& random)
{
    bool night = random.chance(0.5);
    verticalGradient(cr, r, night ? Color { 0.05, 0.07, 0.2 } : Color { 0.5, 0.7, 0.92 },
        night ? Color { 0.25, 0.2, 0.4 } : Color { 0.95, 0.85, 0.75 });
    if (night) {
        cairo_set_source_rgb(cr, 0.95, 0.95, 0.85);
        cairo_arc(cr, r.x + r.width * random.between(0.6, 0.9), r.y + r.height * 0.2, r.width * 0.04, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    double x = r.x - random.between(0, r.width * 0.05);
    while (x < r.right()) {
        double width = r.width * random.between(0.06, 0.14);
        double height = r.height * random.between(0.3, 0.8);
        double grey = random.between(0.12, 0.32);
        cairo_set_source_rgb(cr, grey, grey, grey + 0.04);
        cairo_rectangle(cr, x, r.bottom() - height, width, height);
        cairo_fill(cr);
        // Windows on a coarse grid keep the PDF small.
        double step = std::max(4.0, width / 4);
        cairo_set_source_rgb(cr, 1, 0.85, 0.45);
        // All of a building's lit windows go into one path, filled once after the loops.
        for (double wy = r.bottom() - height + step * 0.6; wy < r.bottom() - step; wy += step) {
            for (double wx = x + step * 0.4; wx < x + width - step * 0.5; wx += step) {
                if (random.chance(night ? 0.45 : 0.15))
                    cairo_rectangle(cr, wx, wy, step * 0.45, step * 0.5);
            }
        }
        cairo_fill(cr);
        x += width + r.width * random.between(0, 0.02);
    }
}

// Light background, grid lines, 5 to 9 bars, a red line through jittered bar values, then axes on
// top.
void drawChart(cairo_t* cr, const Rect& r, Random& random)
{
    cairo_set_source_rgb(cr, 0.97, 0.96, 0.93);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_fill(cr);
    Rect plot { r.x + r.width * 0.1, r.y + r.height * 0.1, r.width * 0.84, r.height * 0.78 };
    cairo_set_source_rgb(cr, 0.8, 0.8, 0.8);
    cairo_set_line_width(cr, 0.3);
    for (int i = 0; i <= 4; ++i) {
        double y = plot.y + plot.height * i / 4;
        cairo_move_to(cr, plot.x, y);
        cairo_line_to(cr, plot.right(), y);
    }
    cairo_stroke(cr);
    int bars = random.range(5, 9);
    double slot = plot.width / bars;
    Color color = random.pick(std::array { Color { 0.2, 0.4, 0.7 }, Color { 0.75, 0.3, 0.2 }, Color { 0.2, 0.55, 0.35 } });
    std::vector<double> values;
    for (int i = 0; i < bars; ++i) {
        double value = random.between(0.2, 0.95);
        values.push_back(value);
        setColor(cr, color);
        cairo_rectangle(cr, plot.x + slot * (i + 0.2), plot.bottom() - plot.height * value, slot * 0.6, plot.height * value);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.85, 0.15, 0.1);
    cairo_set_line_width(cr, std::max(0.5, r.width * 0.008));
    for (int i = 0; i < bars; ++i) {
        // Jitter of up to ±0.15 is clamped to 0..1, so the line stays inside the plot.
        double y = plot.bottom() - plot.height * std::clamp(values[static_cast<size_t>(i)] + random.between(-0.15, 0.15), 0.0, 1.0);
        if (i == 0)
            cairo_move_to(cr, plot.x + slot * (i + 0.5), y);
        else
            cairo_line_to(cr, plot.x + slot * (i + 0.5), y);
    }
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    cairo_set_line_width(cr, 0.6);
    cairo_move_to(cr, plot.x, plot.y);
    cairo_line_to(cr, plot.x, plot.bottom());
    cairo_line_to(cr, plot.right(), plot.bottom());
    cairo_stroke(cr);
}

// 8 to 16 translucent circles or rectangles scattered over a random gradient; the frame clip trims
// any overflow.
void drawShapes(cairo_t* cr, const Rect& r, Random& random)
{
    Color top = randomColor(random, 0.6, 0.95);
    verticalGradient(cr, r, top, randomColor(random, 0.2, 0.6));
    int count = random.range(8, 16);
    for (int i = 0; i < count; ++i) {
        setColor(cr, randomColor(random, 0.1, 0.95), random.between(0.4, 0.8));
        double cx = r.x + r.width * random.unit();
        double cy = r.y + r.height * random.unit();
        double size = r.width * random.between(0.05, 0.25);
        if (random.chance(0.5))
            cairo_arc(cr, cx, cy, size, 0, 2 * M_PI);
        else
            cairo_rectangle(cr, cx - size, cy - size * 0.7, size * 2, size * 1.4);
        cairo_fill(cr);
    }
}

// Builds a new Random from the stored seed on every call, so every surface that draws the layout
// gets the same picture. Content is clipped to the frame, and the border is stroked after the clip
// is removed.
void drawPicture(cairo_t* cr, const Picture& picture)
{
    const Rect& r = picture.frame;
    Random random(picture.seed);
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_clip(cr);
    switch (picture.kind) {
    case PictureKind::Landscape: drawLandscape(cr, r, random); break;
    case PictureKind::Portrait: drawPortrait(cr, r, random); break;
    case PictureKind::Skyline: drawSkyline(cr, r, random); break;
    case PictureKind::Chart: drawChart(cr, r, random); break;
    case PictureKind::Shapes: drawShapes(cr, r, random); break;
    }
    cairo_restore(cr);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    cairo_set_line_width(cr, 0.5);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    cairo_stroke(cr);
}

// Justified runs are drawn glyph by glyph, with extra space after each space character. Otherwise,
// or when glyph conversion fails, show_text draws the run without added spacing.
void drawText(cairo_t* cr, const TextRun& run)
{
    setColor(cr, run.color);
    if (run.wordSpacing > 0) {
        cairo_glyph_t* glyphs = nullptr;
        int count = 0;
        int length = static_cast<int>(run.text.size());
        // Glyph positions come back absolute, starting at the run's x and baseline, in the font
        // drawPage selected last.
        auto status = cairo_scaled_font_text_to_glyphs(cairo_get_scaled_font(cr), run.x, run.baseline, run.text.data(),
            length, &glyphs, &count, nullptr, nullptr, nullptr);
        // Body text is ASCII, one glyph per byte, so spaces can be found by index.
        if (status == CAIRO_STATUS_SUCCESS && count == length) {
            // The shift is applied before the space test, so a space's own glyph stays put and the
            // glyphs after it move. "ab cd" with spacing 2 moves c and d by 2.
            double shift = 0;
            for (int i = 0; i < count; ++i) {
                glyphs[i].x += shift;
                if (run.text[static_cast<size_t>(i)] == ' ')
                    shift += run.wordSpacing;
            }
            cairo_show_glyphs(cr, glyphs, count);
            cairo_glyph_free(glyphs);
            return;
        }
        // Reached when conversion failed or the glyph count differs; the text is then drawn
        // unjustified below.
        cairo_glyph_free(glyphs);
    }
    cairo_move_to(cr, run.x, run.baseline);
    cairo_show_text(cr, run.text.c_str());
}

// White background, then panels, pictures, rules and texts, so text sits on top of everything
// else.
void drawPage(cairo_t* cr, const PageLayout& layout)
{
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    for (const Panel& panel : layout.panels) {
        verticalGradient(cr, panel.frame, panel.top, panel.bottom);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        cairo_set_line_width(cr, 0.8);
        cairo_rectangle(cr, panel.frame.x, panel.frame.y, panel.frame.width, panel.frame.height);
        cairo_stroke(cr);
    }
    for (const Picture& picture : layout.pictures)
        drawPicture(cr, picture);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    for (const Rule& rule : layout.rules) {
        setColor(cr, rule.color);
        cairo_set_line_width(cr, rule.width);
        cairo_move_to(cr, rule.x0, rule.y0);
        cairo_line_to(cr, rule.x1, rule.y1);
        cairo_stroke(cr);
    }
    std::optional<Font> current;
    for (const TextRun& run : layout.texts) {
        // Selects a face only when the font differs from the previous run's.
        if (!current || !(*current == run.font)) {
            cairo_select_font_face(cr, run.font.family, run.font.slant, run.font.weight);
            cairo_set_font_size(cr, run.font.size);
            current = run.font;
        }
        drawText(cr, run);
    }
}

// ---- Files ---------------------------------------------------------------------------

std::string pageFileName(int number, const char* extension)
{
    // Three-digit zero-padded numbers: page 7 becomes page-007.pdf.
    char name[32];
    std::snprintf(name, sizeof name, "page-%03d.%s", number, extension);
    return name;
}

std::string pdfDate(const Date& date)
{
    char text[32];
    // The edition's date at a fixed time of day, in the form the PDF metadata takes.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT04:30:00Z", date.year, date.month, date.day);
    return text;
}

// Any cairo error, from creation on, shows up in the surface status read after finishing, so one
// check covers the whole write.
std::optional<std::string> writePDF(const fs::path& path, const PageLayout& layout, const Edition& edition, int number)
{
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), layout.width, layout.height);
    // A fixed creation date keeps the files identical from run to run.
    std::string date = pdfDate(edition.date);
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATE_DATE, date.c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_MOD_DATE, date.c_str());
    std::string title = "The Nuvarel Courier, " + longDate(edition.date) + ", page " + std::to_string(number);
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "make_sample_edition");
    cairo_t* cr = cairo_create(surface);
    drawPage(cr, layout);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        return "cannot write " + path.string() + ": " + cairo_status_to_string(status);
    return std::nullopt;
}

// Lets only one worker thread at a time run gdk_pixbuf_save.
std::mutex g_pixbufSaveLock;

// Converts cairo's 32-bit pixels into the packed three-byte RGB rows of a pixbuf, then saves it as
// JPEG at quality 85.
std::optional<std::string> writeJPEG(const fs::path& path, cairo_surface_t* surface)
{
    cairo_surface_flush(surface);
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* source = cairo_image_surface_get_data(surface);
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!pixbuf)
        return "out of memory for " + path.string();
    guchar* target = gdk_pixbuf_get_pixels(pixbuf);
    int targetStride = gdk_pixbuf_get_rowstride(pixbuf);
    // The page is opaque, so cairo's premultiplied pixels are the plain colours.
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = source + static_cast<ptrdiff_t>(y) * stride;
        guchar* out = target + static_cast<ptrdiff_t>(y) * targetStride;
        for (int x = 0; x < width; ++x) {
            uint32_t pixel;
            // Reading each pixel as a native 32-bit word puts red in bits 16 to 23 whatever the
            // byte order, as cairo stores these formats.
            std::memcpy(&pixel, row + 4 * x, sizeof pixel);
            out[3 * x] = static_cast<guchar>(pixel >> 16);
            out[3 * x + 1] = static_cast<guchar>(pixel >> 8);
            out[3 * x + 2] = static_cast<guchar>(pixel);
        }
    }
    GError* error = nullptr;
    gboolean saved;
    {
        std::lock_guard lock(g_pixbufSaveLock);
        saved = gdk_pixbuf_save(pixbuf, path.c_str(), "jpeg", &error, "quality", "85", nullptr);
    }
    g_object_unref(pixbuf);
    if (!saved) {
        // Builds the message before freeing the GError it may read from.
        std::string message = "cannot write " + path.string() + ": " + (error ? error->message : "unknown error");
        if (error)
            g_error_free(error);
        return message;
    }
    return std::nullopt;
}

// Draws the layout under a 0.25 scale on an RGB24 surface with the same unhinted metrics as the
// measurer, so text lands where the layout placed it.
std::optional<std::string> writePreview(const fs::path& path, const PageLayout& layout)
{
    int width = static_cast<int>(std::ceil(layout.width * kPreviewScale));
    int height = static_cast<int>(std::ceil(layout.height * kPreviewScale));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    applyUnhintedMetrics(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, kPreviewScale, kPreviewScale);
    drawPage(cr, layout);
    cairo_destroy(cr);
    // A drawing error is reported without writing a file.
    auto error = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS ? writeJPEG(path, surface)
                                                                        : std::optional<std::string>("cannot draw " + path.string());
    cairo_surface_destroy(surface);
    return error;
}

enum class Symbol { Play, Info, Gallery };

const char* symbolFileName(Symbol symbol)
{
    switch (symbol) {
    case Symbol::Play: return "symbol-play.png";
    case Symbol::Info: return "symbol-info.png";
    case Symbol::Gallery: return "symbol-gallery.png";
    }
    // Reached only with a value outside the enum.
    return "";
}

// Draws a disc of radius 22 centred at (24, 24) in the symbol's colour, with a 2.5-point white
// ring. A white glyph goes on top: a triangle, an i, or two stacked frames.
void drawSymbol(cairo_t* cr, Symbol symbol)
{
    double c = kSymbolSize / 2.0;
    switch (symbol) {
    case Symbol::Play: cairo_set_source_rgba(cr, 0, 0, 0, 0.62); break;
    case Symbol::Info: cairo_set_source_rgba(cr, 0.1, 0.42, 0.85, 0.95); break;
    case Symbol::Gallery: cairo_set_source_rgba(cr, 0.8, 0.25, 0.2, 0.95); break;
    }
    cairo_arc(cr, c, c, c - 2, 0, 2 * M_PI);
    // Keeps the circle path so the same outline can be stroked in white.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 2.5);
    cairo_stroke(cr);
    switch (symbol) {
    case Symbol::Play:
        cairo_move_to(cr, c - 6, c - 10);
        cairo_line_to(cr, c + 11, c);
        cairo_line_to(cr, c - 6, c + 10);
        cairo_close_path(cr);
        cairo_fill(cr);
        break;
    case Symbol::Info:
        cairo_arc(cr, c, c - 9, 3.2, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_rectangle(cr, c - 3, c - 3, 6, 16);
        cairo_fill(cr);
        break;
    case Symbol::Gallery:
        cairo_set_line_width(cr, 2);
        cairo_move_to(cr, c - 5, c - 5);
        cairo_line_to(cr, c - 5, c - 9);
        cairo_line_to(cr, c + 11, c - 9);
        cairo_line_to(cr, c + 11, c + 3);
        cairo_line_to(cr, c + 8, c + 3);
        cairo_stroke(cr);
        cairo_rectangle(cr, c - 10, c - 3, 16, 12);
        cairo_fill(cr);
        break;
    }
}

// A new image surface starts transparent, so only the disc is opaque in the PNG.
std::optional<std::string> writeSymbol(const fs::path& path, Symbol symbol)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kSymbolSize, kSymbolSize);
    cairo_t* cr = cairo_create(surface);
    drawSymbol(cr, symbol);
    cairo_destroy(cr);
    cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS)
        return "cannot write " + path.string() + ": " + cairo_status_to_string(status);
    return std::nullopt;
}

// ---- Overlays ------------------------------------------------------------------------

struct OverlayPlan {
    int page;
    int count;
};
// Unlisted pages, and listed pages beyond the edition's length, get no overlays.
constexpr std::array kOverlayPlan { OverlayPlan { 1, 2 }, OverlayPlan { 3, 1 }, OverlayPlan { 6, 3 }, OverlayPlan { 11, 1 }, OverlayPlan { 14, 2 } };

int overlayCount(int page)
{
    for (const auto& plan : kOverlayPlan) {
        if (plan.page == page)
            return plan.count;
    }
    return 0;
}

// Position as a fraction of the page, rounded to four decimals and clamped to 0..1: 559 on a
// 595-wide page gives 0.9395.
double fraction(double value, double extent)
{
    return std::clamp(std::round(value / extent * 10000) / 10000, 0.0, 1.0);
}

nlohmann::json overlay(const fs::path& directory, Symbol symbol, const Anchor& anchor, const PageLayout& layout)
{
    // The symbol path is absolute because run() passes the canonical directory.
    return {
        { "symbolPath", (directory / symbolFileName(symbol)).string() },
        { "xCoordinatePage", fraction(anchor.x, layout.width) },
        { "yCoordinatePage", fraction(anchor.y, layout.height) },
        { "xCoordinateAlignment", anchor.alignmentX },
        { "yCoordinateAlignment", anchor.alignmentY },
    };
}

// Badges in order of preference: play on the first picture, info on the first story,
// gallery on the second picture, info on the second and third stories. A page without
// some of these places the next ones, so it still gets its count.
nlohmann::json overlays(const fs::path& directory, const PageLayout& layout, int count)
{
    std::vector<std::pair<Symbol, Anchor>> candidates;
    if (!layout.pictureCentres.empty())
        candidates.emplace_back(Symbol::Play, layout.pictureCentres[0]);
    if (!layout.storyCorners.empty())
        candidates.emplace_back(Symbol::Info, layout.storyCorners[0]);
    if (layout.pictureCorners.size() >= 2)
        candidates.emplace_back(Symbol::Gallery, layout.pictureCorners[1]);
    for (size_t i = 1; i < std::min<size_t>(layout.storyCorners.size(), 3); ++i)
        candidates.emplace_back(Symbol::Info, layout.storyCorners[i]);

    nlohmann::json list = nlohmann::json::array();
    // Takes the first count candidates, so a page with fewer candidates gets fewer entries. Page 6
    // (count 3) with one picture and two stories gets play, info and info.
    for (size_t i = 0; i < candidates.size() && static_cast<int>(i) < count; ++i)
        list.push_back(overlay(directory, candidates[i].first, candidates[i].second, layout));
    return list;
}

// ---- Main ----------------------------------------------------------------------------

struct Options {
    fs::path directory;
    int pages { kDefaultPageCount };
    // Seed 1 unless --seed gives another.
    uint64_t seed { 1 };
};

template<typename T>
bool parseNumber(std::string_view text, T& value)
{
    // The whole text must be consumed and must fit T, so "12x", "+3" and overflowing values fail,
    // as does "-1" for the unsigned seed.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

const char* kUsage = "usage: make_sample_edition OUTDIR [--pages N] [--seed S]\n"
                     "  N: 1 to 1000 pages (default 16); S: unsigned seed (default 1)\n";

// Options may come in any order. The first argument not starting with "-" is OUTDIR, and a second
// one is an error. A repeated --pages or --seed keeps the last value.
std::optional<Options> parseOptions(int argc, char** argv, std::string& error)
{
    Options options;
    bool haveDirectory = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--pages" || argument == "--seed") {
            if (i + 1 >= argc) {
                error = std::string(argument) + " needs a value";
                return std::nullopt;
            }
            // The next argument is taken as the value even if it starts with "-", so "--pages
            // --seed" fails as a bad number.
            std::string_view value = argv[++i];
            // "--pages 0" fails the range check, while "--pages 1000" passes.
            if (argument == "--pages" && (!parseNumber(value, options.pages) || options.pages < 1 || options.pages > kMaxPageCount)) {
                error = "--pages must be a whole number from 1 to 1000, not \"" + std::string(value) + '"';
                return std::nullopt;
            }
            if (argument == "--seed" && !parseNumber(value, options.seed)) {
                error = "--seed must be an unsigned whole number, not \"" + std::string(value) + '"';
                return std::nullopt;
            }
        } else if (argument.starts_with("-") || haveDirectory) {
            error = "unexpected argument \"" + std::string(argument) + '"';
            return std::nullopt;
        } else {
            options.directory = argument;
            haveDirectory = true;
        }
    }
    if (!haveDirectory) {
        error = "missing OUTDIR";
        return std::nullopt;
    }
    return options;
}

// Page files left by an earlier, longer edition would otherwise linger next to this one.
void removeStalePages(const fs::path& directory, int pageCount)
{
    // Matches three or four digits, covering every name pageFileName produces up to 1000 pages.
    // With pageCount 16, page-017.jpg and page-120.pdf are removed and page-016.pdf is kept.
    static const std::regex pageName(R"(page-(\d{3,4})\.(pdf|jpg))");
    // Errors are collected, not thrown: an unreadable directory yields no entries, and a failed
    // remove is ignored.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        std::smatch match;
        std::string name = entry.path().filename().string();
        if (std::regex_match(name, match, pageName) && std::stoi(match[1].str()) > pageCount)
            fs::remove(entry.path(), error);
    }
}

std::optional<std::string> writeJSON(const fs::path& path, const nlohmann::json& json)
{
    // Writes to name.partial beside the target, so a failed write never touches an existing
    // publication.json.
    fs::path temporary = path;
    temporary += ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << json.dump(2) << '\n';
        out.close();
        // Checked after close(), so a failure while flushing is caught too.
        if (!out)
            return "cannot write " + temporary.string();
    }
    std::error_code error;
    // The rename replaces any earlier publication.json in one step.
    fs::rename(temporary, path, error);
    if (error)
        return "cannot move " + temporary.string() + " to " + path.string() + ": " + error.message();
    return std::nullopt;
}

int run(const Options& options)
{
    std::error_code error;
    // The error from create_directories is not read. Whether the canonical path is a directory
    // decides, so an existing directory passes.
    fs::create_directories(options.directory, error);
    fs::path directory = fs::weakly_canonical(fs::absolute(options.directory), error);
    if (error || !fs::is_directory(directory)) {
        std::fprintf(stderr, "make_sample_edition: cannot create %s\n", options.directory.c_str());
        return 1;
    }
    // Stale pages are removed before anything is written, so a shorter edition leaves no
    // higher-numbered files behind.
    removeStalePages(directory, options.pages);

    Edition edition;
    edition.seed = options.seed;
    edition.pageCount = options.pages;
    // A fixed base day plus the seed modulo 3650, so seeds 3650 apart share a date but differ in
    // content.
    int64_t days = daysFromCivil(2024, 5, 14) + static_cast<int64_t>(options.seed % 3650);
    edition.date = civilFromDays(days);
    // Issue numbers run from 40000 to 59999.
    edition.issueNumber = 40000 + static_cast<int>(days % 20000);
    // Year Y, month 3, day 7 gives Y x 10000 + 307.
    edition.publicationId = edition.date.year * 10000LL + edition.date.month * 100 + edition.date.day;

    // Badges are written first; any failure ends the run before any page is drawn.
    for (Symbol symbol : { Symbol::Play, Symbol::Info, Symbol::Gallery }) {
        if (auto failure = writeSymbol(directory / symbolFileName(symbol), symbol)) {
            std::fprintf(stderr, "make_sample_edition: %s\n", failure->c_str());
            return 1;
        }
    }

    // Indexed by page number minus one. Each page number goes to one worker, so each slot has a
    // single writer and needs no lock.
    std::vector<nlohmann::json> pages(static_cast<size_t>(options.pages));
    std::vector<std::string> failures(static_cast<size_t>(options.pages));
    // Fetch-and-increment hands out each page number once, and a number past the count ends a
    // worker's loop.
    std::atomic<int> nextPage { 1 };
    auto work = [&] {
        // One measurer per worker, because TextMeasurer holds a cairo context and an unlocked
        // cache.
        TextMeasurer measurer;
        for (int number = nextPage++; number <= options.pages; number = nextPage++) {
            size_t index = static_cast<size_t>(number - 1);
            // The layout depends only on the edition and the page number, not on the worker or the
            // state of its measurer's cache.
            PageLayout layout = PageBuilder(edition, number, measurer).build();
            fs::path pdf = directory / pageFileName(number, "pdf");
            fs::path jpeg = directory / pageFileName(number, "jpg");
            auto failure = writePDF(pdf, layout, edition, number);
            // The preview is drawn only after the PDF succeeded. Either failure leaves the page's
            // JSON slot empty.
            if (!failure)
                failure = writePreview(jpeg, layout);
            if (failure) {
                failures[index] = *failure;
                continue;
            }
            // enrichmentCoordinates is an empty array on pages without overlays.
            pages[index] = {
                { "publicationPageId", kFirstPageId + number - 1 },
                { "pdfPath", pdf.string() },
                { "imagePath", jpeg.string() },
                { "enrichmentCoordinates", overlays(directory, layout, overlayCount(number)) },
            };
        }
    };
    // hardware_concurrency may report 0, which the clamp turns into 1. There are at most 16
    // workers and never more than pages.
    unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    workers = std::min(workers, static_cast<unsigned>(options.pages));
    std::vector<std::thread> threads;
    // The main thread is one of the workers, so only workers - 1 threads are started.
    for (unsigned i = 1; i < workers; ++i)
        threads.emplace_back(work);
    work();
    for (auto& thread : threads)
        thread.join();

    // The first failure in page order is printed and publication.json is not written, so its
    // absence marks an incomplete edition.
    for (const auto& failure : failures) {
        if (!failure.empty()) {
            std::fprintf(stderr, "make_sample_edition: %s\n", failure.c_str());
            return 1;
        }
    }
    // Pages appear in page order, whichever thread finished first.
    nlohmann::json publication {
        { "id", edition.publicationId },
        { "pages", pages },
    };
    if (auto failure = writeJSON(directory / "publication.json", publication)) {
        std::fprintf(stderr, "make_sample_edition: %s\n", failure->c_str());
        return 1;
    }
    std::printf("%s: %d pages of The Nuvarel Courier, %s\n", (directory / "publication.json").c_str(), options.pages,
        longDate(edition.date).c_str());
    return 0;
}

}

int main(int argc, char** argv)
{
    std::string error;
    auto options = parseOptions(argc, argv, error);
    // Exit status is 2 for a usage error, 1 for a failure in run and 0 for success.
    if (!options) {
        std::fprintf(stderr, "make_sample_edition: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    int status = run(*options);
    // Release the font caches so leak checkers see a clean exit.
    cairo_debug_reset_static_data();
    // Frees fontconfig's global state after cairo's static data is reset.
    FcFini();
    return status;
}
