#pragma once

// The engagement SDK's tracking models: what the native side hands to the engagement bundle
// and reads back from its pages. Each class parses from a string-keyed dictionary by its
// declared required and optional members and writes itself as compact UTF-8 JSON in which
// every member is present, an unset one as null (properties included).
//
// Kinds of members:
//   text        std::optional<std::string>
//   number      std::optional<Value> holding a boolean, integer or double as received
//   integer     int64_t, 0 when unset
//   dictionary  std::optional<Value> holding a map, or a non-empty list as received
//   model       std::shared_ptr<Class>, null when unset
//   model list  std::optional<std::vector<std::shared_ptr<Class>>>
//
// Objects are plain shared objects with public members (the getters and setters): one
// thread at a time builds, fills and writes an object; nothing locks.

#include "platform/core/Result.h"
#include "platform/core/Value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nv {

using platform::core::Value;

// Domain of the errors a failed parse returns; their texts are for debug logs only.
inline constexpr const char* QoModelErrorDomain = "QoSDK.QoModel";

class QoBaseObject {
public:
    virtual ~QoBaseObject() = default;

    // Unset members are written as null, for this class and every subclass.
    static constexpr bool keepOptionalNilValues() { return true; }

    // The object as a JSON value: every member, unset ones null. Never fails.
    Value toValue() const;
    // Compact JSON text (UTF-8); U+2028 and U+2029 escaped so the text is also a
    // JavaScript expression everywhere. Never fails.
    std::string toJSONString() const;

    std::optional<Value> properties;

protected:
    virtual void writeMembers(Value::Map&) const { }
};

class QoArticle final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoArticle>> parse(const Value&);

    std::optional<std::string> articleReference;
    std::optional<std::string> title;
    std::optional<std::string> author;
    std::optional<Value> percentageInView;
    std::optional<Value> wordCount;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoPage final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoPage>> parse(const Value&);

    std::optional<std::string> pageReference;
    int64_t pagePosition { 0 };
    std::optional<std::string> section;
    std::optional<std::string> thumbnailURL;
    std::optional<Value> percentageInView;
    std::optional<std::vector<std::shared_ptr<QoArticle>>> articles;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoPublication final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoPublication>> parse(const Value&);

    std::optional<std::string> publicationReference;
    std::optional<std::string> publicationName;
    std::optional<std::string> format;
    std::optional<std::string> type;
    std::optional<std::vector<std::shared_ptr<QoPage>>> pages;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoBundle final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoBundle>> parse(const Value&);

    std::optional<std::string> bundleReference;
    std::optional<std::string> bundleDateTime;
    std::optional<std::string> bundleName;
    std::optional<std::string> editionName;
    std::optional<std::string> productName;
    std::shared_ptr<QoPublication> publication;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoEventData final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoEventData>> parse(const Value&);

    std::shared_ptr<QoBundle> bundle;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoUserData final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoUserData>> parse(const Value&);

    std::optional<std::string> userReference;
    std::optional<std::string> type;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoInternetConnectivity final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoInternetConnectivity>> parse(const Value&);

    std::optional<Value> wifi;
    std::optional<Value> mobile;
    std::optional<Value> internet;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoDeviceState final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoDeviceState>> parse(const Value&);

    std::optional<Value> battery;
    std::optional<std::string> physicalDeviceOrientation;
    std::optional<Value> freespace;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoLocation final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoLocation>> parse(const Value&);

    std::optional<Value> longitude;
    std::optional<Value> latitude;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoAppContext final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoAppContext>> parse(const Value&);

    std::shared_ptr<QoInternetConnectivity> internetConnectivity;
    std::shared_ptr<QoDeviceState> deviceState;
    std::shared_ptr<QoLocation> location;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoApp final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoApp>> parse(const Value&);

    std::optional<std::string> appName;
    std::optional<std::string> appVersion;
    std::optional<std::string> appInstanceReference;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoDevice final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoDevice>> parse(const Value&);

    std::optional<std::string> os;
    std::optional<std::string> brand;
    std::optional<std::string> model;
    std::optional<Value> screenWidth;
    std::optional<Value> screenHeight;
    std::optional<std::string> deviceType;

protected:
    void writeMembers(Value::Map&) const override;
};

class QoDeviceContext final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoDeviceContext>> parse(const Value&);

    std::shared_ptr<QoApp> app;
    std::shared_ptr<QoAppContext> appContext;
    std::shared_ptr<QoDevice> device;

protected:
    void writeMembers(Value::Map&) const override;
};

// One message posted by an engagement page. A payload given as a non-empty list is refused
// (the message fails to parse), so a parsed payload is always absent or a map.
class QoJsMessageObject final : public QoBaseObject {
public:
    static platform::core::Result<std::shared_ptr<QoJsMessageObject>> parse(const Value&);

    std::optional<std::string> message;
    std::optional<Value> payload;

protected:
    void writeMembers(Value::Map&) const override;
};

}
