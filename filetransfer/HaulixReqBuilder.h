#pragma once

// Turns the arguments of `haul` and `haulForm` into a ready request: URL, method, header
// fields and body (octet or multipart form-data). Also the header normalisation and the
// exact-then-lower-case header lookup that transfers use.
//
// Both builders return at once and do their work as one job on the global concurrent queue;
// their completion runs exactly once, on a thread of that queue, with the request (or none
// when it cannot be made) and a body length. Builds share no state. A request that would
// carry injected header lines, a method that is not a token, a body that cannot be decoded
// or read: no request, and a warning in the log.

#include "platform/core/Result.h"
#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace nv {

class HaulixReqBuilder {
public:
    using HeaderMap = std::map<std::string, std::string>;
    using Text = std::optional<std::string>;
    // (request or none, body length): octet L is the byte count of a decoded or file body,
    // the UTF-16 length of a text body, -1 without a body; multipart, the form body's bytes
    // without the closing delimiter; 0 when no request could be made.
    using RequestCompletion = std::function<void(std::optional<platform::net::URLRequest>, int64_t length)>;
    // (form body or none, failed).
    using FormBodyCompletion = std::function<void(std::optional<std::string> body, bool failed)>;

    static constexpr const char* kSkippedFieldWarning
        = "Haulix multipart request builder has found a field without `data` or `name` property, the field will be removed implicitly.";

    // `options` and `taskId` are accepted and not used. `headers` as the script gives them:
    // values are texts or numbers (written as decimal text).
    static void buildOctetRequest(const std::optional<platform::core::Value::Map>& options, const Text& taskId, const Text& method, const Text& url,
        const std::optional<platform::core::Value::Map>& headers, const Text& body, RequestCompletion);
    static void buildMultipartRequest(const std::optional<platform::core::Value::Map>& options, const Text& taskId, const Text& method, const Text& url,
        const std::optional<platform::core::Value::Map>& headers, const std::optional<platform::core::Value::List>& form,
        RequestCompletion);
    // The parts of `form`, each opened by "--boundary", without the closing delimiter. No form:
    // (none, false). Runs on the global concurrent queue like the builders.
    static void buildFormBody(const std::optional<platform::core::Value::List>& form, const std::string& boundary, FormBodyCompletion);

    // The value stored under `field` as written, else under its lower-cased form. A name in
    // any other mixture of cases is not found ("content-type" misses "Content-Type").
    static std::optional<std::string> getHeaderIgnoreCases(const std::string& field, const HeaderMap& headers);

    // A new map with every name lower-cased and the values unchanged; of names that differ
    // only by case one survives. HaulixNetwork::normalizeHeaders is this operation.
    static HeaderMap normalizeHeaders(const std::optional<HeaderMap>& headers);
    // The same for the script's map: text values as they are, numbers as decimal text;
    // any other kind of value is an error naming the field.
    static platform::core::Result<HeaderMap> normalizeHeaders(const std::optional<platform::core::Value::Map>& headers);

    // "Haulix", the wall clock's whole seconds since 1970, 16 random lower-case hex digits.
    static std::string makeBoundary();
    // Tests: boundaries come from `generator` while it is set (each call one boundary).
    static void setBoundaryGeneratorForTesting(std::function<std::string()> generator);
};

}
