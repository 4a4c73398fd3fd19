#pragma once

// The photo-library stand-in. An asset URL "assets-library://asset/asset.EXT?id=ID&ext=EXT"
// names the file ID.EXT in the container's PhotoLibrary folder (ID of letters, digits and
// "-"); anything else names no asset. Lookups answer on the main thread, always after the
// call returned, and are recorded in the CallJournal.

#include "platform/core/Error.h"
#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::files {

// The default representation of an asset.
class PhotoAsset {
public:
    virtual ~PhotoAsset() = default;
    virtual int64_t size() const = 0;
    // Copies up to `length` bytes from `offset` into `buffer`; the count copied (0 at the end)
    // or the read's error.
    virtual core::Result<size_t> getBytes(char* buffer, int64_t offset, size_t length) const = 0;
    // {"PixelWidth", "PixelHeight"} when the image's size can be read, else empty.
    virtual core::Value::Map metadata() const = 0;
};

class PhotoLibrary {
public:
    // `result` gets the asset or null (no such asset); `failure` gets the lookup's error.
    // Exactly one of them runs, on the main thread, after this call returned.
    static void assetForURL(const std::string& url, std::function<void(std::shared_ptr<PhotoAsset>)> result,
        std::function<void(core::Error)> failure);

    // Tests: make every lookup fail (with this error) until cleared.
    static void setLookupFailure(std::optional<core::Error>);
};

}
