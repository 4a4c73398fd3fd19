/*
 * Builds URLRequests from a script's options on the global queue: an octet request whose body is
 * text, base64 or a referenced file, or a multipart form request. The method and header fields are
 * checked first, and every path ends through a completion that answers exactly once.
 * FormPartsBuild walks the form fields in order and may pause on a photo-library read that later
 * resumes it. The multipart boundary is picked only after the parts are known, and replaced until
 * no part holds it. Parts backed by regular files stay as paths and are streamed as body pieces.
 */
#include "filetransfer/HaulixReqBuilder.h"

#include "filetransfer/HaulixFS.h"
#include "filetransfer/HaulixProgress.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/core/OnceCallback.h"
#include "platform/core/Queue.h"
#include "platform/core/Strings.h"
#include "platform/files/FileManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace nv {

namespace core = platform::core;
namespace files = platform::files;
using core::Value;
using platform::net::URLRequest;
using HeaderMap = HaulixReqBuilder::HeaderMap;

namespace {

constexpr std::string_view kAssetsLibraryPrefix = "assets-library://";

void warn(const std::string& message) { core::writeLog(core::LogLevel::Warning, message); }

// A text for the log that cannot break its line: control bytes as \xNN, at most 200 bytes.
std::string printable(std::string_view text)
{
    // The cap applies to the input: escaping can make the output up to four times longer. Example:
    // "a\nb" becomes "a\x0ab".
    constexpr size_t cap = 200;
    bool cut = text.size() > cap;
    text = text.substr(0, cap);
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return cut ? out + "..." : out;
}

// A number as the platform writes it in text: integers without a fraction, others in their
// shortest round-trip form.
std::string decimalText(double number)
{
    // The 9.2e18 bound keeps the cast within long long. Example: 3.0 gives "3", 0.1 gives "0.1".
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.2e18)
        return std::to_string(static_cast<long long>(number));
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    return error == std::errc() ? std::string(buffer, end) : std::string();
}

// A text or a number (as decimal text); none for anything else.
std::optional<std::string> textOf(const Value* value)
{
    if (!value)
        return std::nullopt;
    // Text is tried first, then integer, then double; booleans, null, lists and maps give none.
    if (auto text = value->asString())
        return *text;
    if (value->isInteger())
        return std::to_string(*value->asInteger());
    if (value->isDouble())
        return decimalText(*value->asDouble());
    return std::nullopt;
}

// RFC 9110 token: what a method or a header field name may be.
bool isToken(std::string_view text)
{
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    if (text.empty())
        return false;
    // Bytes above 0x7F are not tokens either, so "GET" passes while "GE T" and any non-ASCII name
    // fail.
    for (unsigned char c : text) {
        bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alphanumeric && extra.find(static_cast<char>(c)) == std::string_view::npos)
            return false;
    }
    return true;
}

// Why the method and header fields cannot go on the wire, or none.
std::optional<std::string> refusalOf(const std::optional<std::string>& method, const HeaderMap& headers)
{
    // The method is checked first, then header names, then values. A value's error quotes the name
    // unescaped because that name has already passed as a token.
    if (!method || !isToken(*method))
        return "the method " + (method ? "\"" + printable(*method) + "\"" : std::string("(null)")) + " is not a token";
    for (const auto& [name, value] : headers) {
        if (!isToken(name))
            return "the header field name \"" + printable(name) + "\" is not a token";
        if (core::containsControlLineBreakOrNul(value))
            return "the value of the header field \"" + name + "\" holds CR, LF or NUL";
    }
    return std::nullopt;
}

// One pass, left to right, as the platform's replace-all does it.
std::string removingAll(std::string_view text, std::string_view piece)
{
    std::string out;
    size_t from = 0;
    // Matches do not overlap and the result is not scanned again. Example: removing ";base64" from
    // ";ba;base64se64" leaves ";base64".
    for (size_t at; (at = text.find(piece, from)) != std::string_view::npos; from = at + piece.size())
        out.append(text.substr(from, at - from));
    out.append(text.substr(from));
    return out;
}

int64_t utf16Length(std::string_view text)
{
    int64_t units = 0;
    for (unsigned char c : text) {
        // Continuation bytes (10xxxxxx) add nothing; a lead byte of a four-byte sequence adds two,
        // for a surrogate pair. Example: "é😀" counts 1 + 2 = 3.
        if ((c & 0xC0) != 0x80)
            units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// A regular file's bytes, all of them, however its size changes while it is read.
core::Result<std::string> readWholeFile(const std::string& path)
{
    return files::FileManager::readContents(path);
}

core::Result<std::string> readAsset(const HaulixFS::Asset& asset)
{
    if (!asset)
        return core::Error("haulix.error", -1, "no such photo-library asset");
    // A negative size is read as 0. Reading goes on by offset until the size is filled, stops
    // early on a zero-byte read, and the result is cut to what was actually read.
    auto size = static_cast<size_t>(std::max<int64_t>(asset->size(), 0));
    std::string bytes(size, '\0');
    size_t total = 0;
    while (total < size) {
        auto got = asset->getBytes(bytes.data() + total, static_cast<int64_t>(total), size - total);
        if (!got)
            return got.error();
        if (*got == 0)
            break;
        total += *got;
    }
    bytes.resize(total);
    return bytes;
}

using BytesCompletion = std::function<void(core::Result<std::string>)>;

// The bytes of a resolved body path: a photo-library asset (looked up on the main thread,
// read and answered on the global queue) or a file (read and answered at once).
void readBody(const std::string& path, BytesCompletion done)
{
    // A plain file path is read and answered synchronously, on the caller's thread.
    if (!core::hasPrefix(path, kAssetsLibraryPrefix))
        return done(readWholeFile(path));
    // The resolved path is ignored; only the asset handle is read.
    HaulixFS::getPathFromUri(path, [done = std::move(done)](std::optional<std::string>, HaulixFS::Asset asset) mutable {
        core::globalQueue()->async([asset = std::move(asset), done = std::move(done)] { done(readAsset(asset)); });
    });
}

// The path behind a "Haulix-file://" reference, none when it resolves to nothing.
std::optional<std::string> referencedPath(const std::string& reference)
{
    // Strips the prefix before lookup, so callers must have checked isFileReference first.
    return HaulixFS::getPathOfAsset(reference.substr(std::string_view(HaulixFS::kFilePrefix).size()));
}

bool isFileReference(const std::string& text) { return core::hasPrefix(text, HaulixFS::kFilePrefix); }

// A name or file name inside a quoted disposition parameter.
std::string escapedParameter(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // Percent-escapes the quote, CR and LF, so a name such as a"b ends up as a%22b and can
        // neither close the quoted parameter nor break the header line.
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

// The completion, called once whatever path the build takes; a build dropped unanswered
// answers with no request.
using BuildCompletion = core::OnceCallback<std::optional<URLRequest>, int64_t>;

BuildCompletion callOnce(HaulixReqBuilder::RequestCompletion completion)
{
    // The fallback holds its own copy of the completion, so a build dropped unanswered still
    // answers (none, 0); an empty completion is never called.
    auto fallback = [completion] {
        if (completion)
            completion(std::nullopt, 0);
    };
    return BuildCompletion(std::move(completion), std::move(fallback));
}

void fail(const BuildCompletion& once, const std::string& why)
{
    warn("Haulix request builder: " + why + "; no request is made.");
    once(std::nullopt, 0);
}

// Whether the first `length` bytes of a file hold `text`; read a mebibyte at a time.
bool fileHolds(const std::string& path, int64_t length, std::string_view text)
{
    auto input = files::FileManager::openForReading(path);
    // An empty needle never counts as held, so the text.size() - 1 below cannot wrap around.
    if (!input || text.empty())
        return false;
    constexpr size_t chunk = 1 << 20;
    std::string window(chunk + text.size(), '\0');
    size_t kept = 0; // the tail of the last chunk, where a match may start
    for (int64_t offset = 0; offset < length;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(chunk, length - offset));
        auto got = files::FileManager::readFullyAt(input->get(), window.data() + kept, want, static_cast<uint64_t>(offset));
        // A file that is shorter than the recorded length, or cannot be read, counts as not
        // holding the text.
        if (!got || *got == 0)
            return false;
        std::string_view seen(window.data(), kept + *got);
        if (seen.find(text) != std::string_view::npos)
            return true;
        // The last text.size() - 1 bytes are kept so that a match across a chunk edge is found.
        // Example: needle "--XY", one chunk ends "--X" and the next starts "Y": the kept "--X"
        // joins them.
        kept = std::min(seen.size(), text.size() - 1);
        std::memmove(window.data(), seen.data() + seen.size() - kept, kept);
        offset += static_cast<int64_t>(*got);
    }
    return false;
}

// The parts of a form, each without its opening boundary line: the boundary is chosen
// after they are known, so that no part holds it. A part from a regular file on disk keeps
// the file's path and is read while the request is sent.
struct Part {
    std::string head; // disposition and type lines, then the empty line
    std::string content { }; // followed by CRLF in the body
    std::string filePath { }; // instead of `content`
    int64_t fileLength { 0 };

    // Part contents are checked before assemble, which empties the in-memory contents.
    bool holds(std::string_view text) const
    {
        if (head.find(text) != std::string::npos)
            return true;
        return filePath.empty() ? content.find(text) != std::string::npos : fileHolds(filePath, fileLength, text);
    }
};

struct FormParts {
    std::vector<Part> parts;
    bool failed { false };
};

// Shared ownership lets a pending asset read keep the build alive and resume it. run continues at
// m_index, which already points past the field that paused.
class FormPartsBuild : public std::enable_shared_from_this<FormPartsBuild> {
public:
    using Completion = std::function<void(FormParts)>;
    FormPartsBuild(Value::List fields, Completion done) : m_fields(std::move(fields)), m_done(std::move(done)) { }

    // Processes fields until the end, a failure, or a photo-library read that resumes it.
    void run()
    {
        while (m_index < m_fields.size()) {
            const Value& field = m_fields[m_index++];
            switch (process(field)) {
            case Step::Next:
                continue;
            case Step::Pending:
                return;
            case Step::Failed:
                return finish(true);
            }
        }
        finish(false);
    }

private:
    enum class Step { Next, Pending, Failed };

    Step process(const Value& field)
    {
        auto name = textOf(field.find("name"));
        auto data = textOf(field.find("data"));
        // A field missing a text or number name or data is skipped with a warning; it does not
        // fail the build.
        if (!name || !data) {
            warn(HaulixReqBuilder::kSkippedFieldWarning);
            return Step::Next;
        }
        const Value* filenameValue = field.find("filename");
        // An explicit null filename is treated as no filename, so the field becomes a text part.
        bool isFile = filenameValue && !filenameValue->isNull();
        std::optional<std::string> filename;
        if (isFile && !(filename = textOf(filenameValue)))
            return refuse("the file name of the form field \"" + printable(*name) + "\" is not text");

        std::string type = isFile ? "application/octet-stream" : "text/plain";
        // A given type replaces the default; a type that is neither text nor a number, or that
        // holds CR or LF, fails the whole build because it would break the part's head.
        if (const Value* typeValue = field.find("type"); typeValue && !typeValue->isNull()) {
            auto given = textOf(typeValue);
            if (!given)
                return refuse("the type of the form field \"" + printable(*name) + "\" is not text");
            if (given->find_first_of("\r\n") != std::string::npos)
                return refuse("the type of the form field \"" + printable(*name) + "\" holds CR or LF");
            type = *given;
        }

        std::string head = "Content-Disposition: form-data; name=\"" + escapedParameter(*name) + "\"";
        if (isFile)
            head += "; filename=\"" + escapedParameter(*filename) + "\"";
        head += "\r\nContent-Type: " + type + "\r\n\r\n";

        if (!isFile) {
            // A text part's data goes in exactly as given, numbers as their decimal text.
            m_parts.push_back({ std::move(head), std::move(*data) });
            return Step::Next;
        }
        if (!isFileReference(*data)) {
            auto bytes = core::base64DecodeStrict(*data);
            if (!bytes)
                return refuse("the data of the form file \"" + printable(*name) + "\" is not valid base64");
            m_parts.push_back({ std::move(head), std::move(*bytes) });
            return Step::Next;
        }
        auto path = referencedPath(*data);
        if (!path)
            return refuse("the file of the form field \"" + printable(*name) + "\" names no bundle resource");
        if (core::hasPrefix(*path, kAssetsLibraryPrefix)) {
            // Answers later, on another thread: the build goes on from there.
            readBody(*path, [self = shared_from_this(), head, path = *path](core::Result<std::string> bytes) {
                if (!bytes) {
                    self->refuse("the asset '" + printable(path) + "' of a form part cannot be read: " + bytes.error().description);
                    return self->finish(true);
                }
                self->m_parts.push_back({ head, std::move(*bytes) });
                self->run();
            });
            return Step::Pending;
        }
        auto input = files::FileManager::openForReading(*path);
        struct stat record { };
        if (!input || ::fstat(input->get(), &record) != 0) {
            auto error = input ? files::systemError(errno) : input.error();
            return refuse("the file '" + printable(*path) + "' of a form part cannot be read: " + error.description);
        }
        // A regular file is kept by path with its size at this fstat, which sets its length in the
        // body. Anything else is read whole now.
        if (S_ISREG(record.st_mode)) {
            m_parts.push_back({ std::move(head), {}, *path, static_cast<int64_t>(record.st_size) });
            return Step::Next;
        }
        auto bytes = readWholeFile(*path);
        if (!bytes)
            return refuse("the file '" + printable(*path) + "' of a form part cannot be read: " + bytes.error().description);
        m_parts.push_back({ std::move(head), std::move(*bytes) });
        return Step::Next;
    }

    Step refuse(const std::string& why)
    {
        warn("Haulix multipart request builder: " + why + "; the build fails.");
        return Step::Failed;
    }

    void finish(bool failed)
    {
        // Clearing m_done means finish answers at most once, even if run and an asset callback
        // both reach it.
        if (m_done)
            m_done(FormParts { std::move(m_parts), failed });
        m_done = nullptr;
    }

    Value::List m_fields;
    Completion m_done;
    size_t m_index { 0 };
    std::vector<Part> m_parts;
};

void collectFormParts(const Value::List& form, FormPartsBuild::Completion done)
{
    // make_shared is needed for shared_from_this. Nothing else holds the build, so it lives only
    // while run or a pending read holds it.
    std::make_shared<FormPartsBuild>(form, std::move(done))->run();
}

// The form body as pieces: the bytes between file parts joined, each file part a piece of its
// own; `closing` ends the last piece.
std::vector<platform::net::BodyPiece> assemble(std::vector<Part>& parts, const std::string& boundary, const std::string& closing = {})
{
    std::vector<platform::net::BodyPiece> pieces;
    std::string bytes;
    // Example with parts [text A, file F, text B]: piece one is "--b\r\n" + headA + A +
    // "\r\n--b\r\n" + headF, piece two is F, and piece three is "\r\n--b\r\n" + headB + B + "\r\n"
    // + closing.
    for (auto& part : parts) {
        bytes += "--";
        bytes += boundary;
        bytes += "\r\n";
        bytes += part.head;
        if (part.filePath.empty()) {
            bytes += part.content;
            // Swapping with an empty string frees the part's memory once its bytes are copied; the
            // parts are consumed.
            std::string().swap(part.content);
        } else {
            if (!bytes.empty())
                pieces.push_back({ std::move(bytes), {}, 0 });
            bytes.clear();
            pieces.push_back({ {}, part.filePath, part.fileLength });
        }
        bytes += "\r\n";
    }
    bytes += closing;
    if (!bytes.empty())
        pieces.push_back({ std::move(bytes), {}, 0 });
    return pieces;
}

int64_t lengthOf(const std::vector<platform::net::BodyPiece>& pieces)
{
    int64_t total = 0;
    // A file piece counts its recorded length, not what the file holds when it is sent.
    for (const auto& piece : pieces)
        total += piece.size();
    return total;
}

std::mutex boundaryMutex;
std::function<std::string()> boundaryGenerator;

}

std::optional<std::string> HaulixReqBuilder::getHeaderIgnoreCases(const std::string& field, const HeaderMap& headers)
{
    // Only the exact spelling and its lowercase are found: "Content-TYPE" is not found for
    // "content-type".
    if (auto exact = headers.find(field); exact != headers.end())
        return exact->second;
    if (auto lower = headers.find(core::toLower(field)); lower != headers.end())
        return lower->second;
    return std::nullopt;
}

HeaderMap HaulixReqBuilder::normalizeHeaders(const std::optional<HeaderMap>& headers)
{
    HeaderMap normalized;
    if (headers) {
        // Names that differ only by case collapse into one lowercase key, and a single value
        // survives.
        for (const auto& [name, value] : *headers)
            normalized[core::toLower(name)] = value;
    }
    return normalized;
}

core::Result<HeaderMap> HaulixReqBuilder::normalizeHeaders(const std::optional<Value::Map>& headers)
{
    HeaderMap normalized;
    if (headers) {
        for (const auto& [name, value] : *headers) {
            // A value that is neither text nor a number fails the whole map, not just that field.
            auto text = textOf(&value);
            if (!text)
                return core::Error("haulix.error", -1, "the value of the header field \"" + printable(name) + "\" is not text");
            normalized[core::toLower(name)] = std::move(*text);
        }
    }
    return normalized;
}

std::string HaulixReqBuilder::makeBoundary()
{
    {
        std::lock_guard lock(boundaryMutex);
        // A test generator, when set, replaces the random boundary entirely.
        if (boundaryGenerator)
            return boundaryGenerator();
    }
    // The default boundary is "Haulix", the wall-clock seconds in decimal, then 16 lowercase hex
    // digits from two random_device draws.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(core::clock().wallNow().time_since_epoch()).count();
    std::random_device device;
    uint64_t random = (uint64_t(device()) << 32) ^ uint64_t(device());
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random));
    return "Haulix" + std::to_string(seconds) + digits;
}

void HaulixReqBuilder::setBoundaryGeneratorForTesting(std::function<std::string()> generator)
{
    std::lock_guard lock(boundaryMutex);
    boundaryGenerator = std::move(generator);
}

void HaulixReqBuilder::buildOctetRequest(const std::optional<Value::Map>&, const Text&, const Text& method, const Text& url,
    const std::optional<Value::Map>& headers, const Text& body, RequestCompletion onComplete)
{
    // Everything below runs on the global queue, with copies of the arguments.
    core::globalQueue()->async([method, url, headers, body, once = callOnce(std::move(onComplete))] {
        auto normalized = normalizeHeaders(headers);
        if (!normalized)
            return fail(once, normalized.error().description);
        HeaderMap working = std::move(*normalized);
        if (auto refusal = refusalOf(method, working))
            return fail(once, *refusal);

        URLRequest request;
        request.url = url.value_or(std::string());
        request.method = *method;
        auto finish = [once](URLRequest request, HeaderMap working, int64_t length) {
            request.headers = std::move(working);
            once(std::move(request), length);
        };

        auto lowerMethod = core::toLower(*method);
        // Only POST, PUT and PATCH, in any case, carry a body; other methods, or no body, answer
        // with length -1.
        if (!body || (lowerMethod != "post" && lowerMethod != "put" && lowerMethod != "patch"))
            return finish(std::move(request), std::move(working), -1);

        auto contentType = getHeaderIgnoreCases("content-type", working);
        auto transferEncoding = getHeaderIgnoreCases("transfer-encoding", working);
        // The default goes under the mixed-case key, beside the lowercase keys from normalization.
        if (!contentType)
            working["Content-Type"] = "application/octet-stream";

        if (isFileReference(*body)) {
            auto path = referencedPath(*body);
            if (!path)
                return fail(once, "the body file names no bundle resource");
            if (core::hasPrefix(*path, kAssetsLibraryPrefix)) {
                // The asset branch answers from readBody's callback and returns, so the file code
                // below never sees an asset path.
                return readBody(*path, [once, finish, request, working, path = *path](core::Result<std::string> bytes) mutable {
                    if (!bytes)
                        return fail(once, "the body asset '" + printable(path) + "' cannot be read: " + bytes.error().description);
                    auto length = static_cast<int64_t>(bytes->size());
                    request.bodyKind = URLRequest::BodyKind::Bytes;
                    request.body = std::move(*bytes);
                    finish(std::move(request), std::move(working), length);
                });
            }
            // Streamed from the file while the request is sent, never held: chunked when the
            // caller asks for it, else as one piece of the size it has now, sent with that
            // Content-Length. It must be readable now.
            auto input = files::FileManager::openForReading(*path);
            struct stat record { };
            if (!input || ::fstat(input->get(), &record) != 0) {
                auto error = input ? files::systemError(errno) : input.error();
                return fail(once, "the body file '" + printable(*path) + "' cannot be read: " + error.description);
            }
            // Example: a 5000-byte file without chunked encoding becomes a single 5000-byte piece,
            // and 5000 is reported as the length.
            auto length = static_cast<int64_t>(record.st_size);
            if (transferEncoding && core::toLower(*transferEncoding) == "chunked") {
                request.bodyKind = URLRequest::BodyKind::StreamFromFile;
                request.bodyFilePath = *path;
            } else {
                request.bodyKind = URLRequest::BodyKind::Pieces;
                request.bodyPieces = { platform::net::BodyPiece { {}, *path, length } };
            }
            return finish(std::move(request), std::move(working), length);
        }

        // Only a content type the caller gave counts: the default above is "Content-Type".
        auto given = getHeaderIgnoreCases("content-type", working);
        // The prefix test ignores case, while ";base64" must match exactly. Example:
        // "image/png;base64" becomes "image/png" and the body is strictly base64-decoded.
        if (given && (core::hasPrefix(core::toLower(*given), "application/octet") || HLXContainsString(*given, ";base64"))) {
            auto shortened = removingAll(removingAll(*given, ";base64"), ";BASE64");
            if (auto entry = working.find("content-type"); entry != working.end())
                entry->second = shortened;
            if (auto entry = working.find("Content-Type"); entry != working.end())
                entry->second = shortened;
            auto bytes = core::base64DecodeStrict(*body);
            if (!bytes)
                return fail(once, "the body is not valid base64");
            auto length = static_cast<int64_t>(bytes->size());
            request.bodyKind = URLRequest::BodyKind::Bytes;
            request.body = std::move(*bytes);
            return finish(std::move(request), std::move(working), length);
        }
        request.bodyKind = URLRequest::BodyKind::Bytes;
        request.body = *body;
        // A text body's reported length is counted in UTF-16 units, not bytes.
        finish(std::move(request), std::move(working), utf16Length(*body));
    });
}

void HaulixReqBuilder::buildFormBody(const std::optional<Value::List>& form, const std::string& boundary, FormBodyCompletion onComplete)
{
    core::globalQueue()->async([form, boundary, onComplete = std::move(onComplete)]() mutable {
        // With no form there is no body and no failure.
        if (!form)
            return onComplete(std::nullopt, false);
        collectFormParts(*form, [boundary, onComplete = std::move(onComplete)](FormParts built) mutable {
            // The caller's boundary is used as given, never checked against the parts, and no
            // closing line is appended. Every piece, file parts included, is read into memory
            // here.
            auto bytes = platform::net::BodyPieceReader(assemble(built.parts, boundary)).readAll();
            if (!bytes) {
                warn("Haulix multipart request builder: a form file cannot be read: " + bytes.error().description);
                // A read failure gives no bytes and a failure flag. Otherwise the bytes come back
                // even when collection failed, holding the parts collected before the failure.
                return onComplete(std::nullopt, true);
            }
            onComplete(std::move(*bytes), built.failed);
        });
    });
}

void HaulixReqBuilder::buildMultipartRequest(const std::optional<Value::Map>&, const Text&, const Text& method, const Text& url,
    const std::optional<Value::Map>& headers, const std::optional<Value::List>& form, RequestCompletion onComplete)
{
    // The first boundary is made on the calling thread; finish replaces it only if a part holds
    // it.
    auto boundary = makeBoundary();
    core::globalQueue()->async([method, url, headers, form, boundary, once = callOnce(std::move(onComplete))] {
        auto normalized = normalizeHeaders(headers);
        if (!normalized)
            return fail(once, normalized.error().description);
        if (auto refusal = refusalOf(method, *normalized))
            return fail(once, *refusal);

        auto finish = [method, url, boundary, once, working = std::move(*normalized)](std::optional<std::vector<Part>> parts) mutable {
            // A boundary must occur in no part.
            auto held = [&](const std::string& candidate) {
                for (const auto& part : *parts) {
                    if (part.holds(candidate))
                        return true;
                }
                return false;
            };
            while (parts && held(boundary))
                boundary = makeBoundary();

            URLRequest request;
            request.url = url.value_or(std::string());
            request.method = *method;
            int64_t formLength = 0;
            int64_t bodyLength = 0;
            if (parts) {
                // File parts are read while the request is sent: a large one is never held.
                const std::string closing = "--" + boundary + "--\r\n";
                request.bodyKind = URLRequest::BodyKind::Pieces;
                request.bodyPieces = assemble(*parts, boundary, closing);
                bodyLength = lengthOf(request.bodyPieces);
                // Example: a 500-byte body with boundary "B" ends in the 7-byte "--B--\r\n", so
                // formLength is 493.
                formLength = bodyLength - static_cast<int64_t>(closing.size());
            }
            // Ours replace the caller's: two fields that differ only by case would both go out.
            working.erase("content-length");
            working.erase("expect");
            working["Content-Length"] = std::to_string(bodyLength);
            working["Expect"] = "100-continue";
            // The lowercase key replaces any content type the caller gave, since normalization
            // lowercased every name.
            working["content-type"] = "multipart/form-data; charset=utf-8; boundary=" + boundary;
            request.headers = std::move(working);
            once(std::move(request), formLength);
        };

        // Without a form the request has no body and Content-Length 0, and reports form length 0.
        if (!form)
            return finish(std::nullopt);
        collectFormParts(*form, [once, finish](FormParts built) mutable {
            // A failed collection answers with no request, and the parts collected so far are
            // dropped.
            if (built.failed)
                return (void)once(std::nullopt, 0);
            finish(std::move(built.parts));
        });
    });
}

}
