/*
 * The JavaScriptCore host functions of the script's UIManager. Each one reads its arguments,
 * throws through `exception` on a bad call and otherwise passes the call to the UI manager, whose
 * shadow tree checks tags and parentage. prepareProps turns a props object into UIManager::Props,
 * which is an optional frame plus a list of prepared property updates. Each name is checked
 * against the component's declared properties, and the walk stops at the first bad one. Views are
 * created and changed later on the main thread, so these functions return as soon as the request
 * is queued.
 */
#include "platform/runtime/ScriptUIManager.h"

#include "platform/runtime/JSValueConversion.h"

#include <cmath>

namespace platform::runtime {

using core::Value;

namespace {

// A tag: a number that is an integer.
bool readTag(JSContextRef ctx, JSValueRef value, int64_t& tag)
{
    if (!JSValueIsNumber(ctx, value))
        return false;
    double number = JSValueToNumber(ctx, value, nullptr);
    // NaN, infinities and fractions are rejected, as are magnitudes above the bound in the code,
    // so the int64_t conversion below is exact. Example: 3.0 gives 3; 3.5 fails.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9007199254740992.0)
        return false;
    tag = int64_t(number);
    return true;
}

}

ScriptUIManager::ScriptUIManager(std::shared_ptr<UIManager> uiManager)
    : m_uiManager(std::move(uiManager))
{
}

bool ScriptUIManager::prepareProps(JSContextRef ctx, const ModuleBinding& manager, JSValueRef props, std::string_view caller, UIManager::Props& out, JSValueRef* exception)
{
    const std::string& component = manager.moduleClass->componentName;
    // Missing props mean no change: `out` is left untouched and the call succeeds.
    if (JSValueIsUndefined(ctx, props) || JSValueIsNull(ctx, props))
        return true;
    if (describeType(ctx, props) != "object") {
        throwError(ctx, exception, std::string(caller) + ": props must be an object, got " + describeType(ctx, props));
        return false;
    }
    JSObjectRef object = JSValueToObject(ctx, props, nullptr);
    // The name array is released once after the loop. Every failure path breaks or continues out
    // of the loop rather than returning, so the release is always reached.
    JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, object);
    bool ok = true;
    // `ok` is part of the loop condition, so the first failure ends the walk and leaves its
    // exception as the one thrown.
    for (size_t i = 0, count = JSPropertyNameArrayGetCount(names); i < count && ok; ++i) {
        JSStringRef nameString = JSPropertyNameArrayGetNameAtIndex(names, i);
        std::string name = toUTF8(nameString);
        JSValueRef value = JSObjectGetProperty(ctx, object, nameString, exception);
        // JSObjectGetProperty has already stored the getter's exception, so no further message is
        // added.
        if (exception && *exception) {
            ok = false;
            break;
        }
        auto fail = [&](const std::string& message) {
            throwError(ctx, exception, std::string(caller) + ": " + message);
            ok = false;
        };
        bool absent = JSValueIsUndefined(ctx, value) || JSValueIsNull(ctx, value);

        // frame is handled before the component's own properties, so every component accepts it.
        // Null or undefined still marks it given with no rect, which apply() turns into filling
        // the superview.
        if (name == "frame") {
            out.frameGiven = true;
            if (absent) {
                out.frame.reset();
                continue;
            }
            // A foreign value counts as a failed conversion and falls through to the frame error.
            auto converted = foreignTypeName(ctx, value) ? core::Result<Value>(core::Error()) : valueFromJS(ctx, value);
            if (converted && converted->isMap()) {
                const Value& frame = *converted;
                auto number = [&](const char* key) -> std::optional<double> {
                    const Value& member = frame[key];
                    auto d = member.asDouble();
                    // Each member must be an integer or a finite double. Example: {x: 0, y: 0,
                    // width: "10", height: 5} fails on width.
                    return (member.isInteger() || member.isDouble()) && d && std::isfinite(*d) ? d : std::nullopt;
                };
                auto x = number("x"), y = number("y"), width = number("width"), height = number("height");
                if (x && y && width && height) {
                    out.frame = ui::Rect(*x, *y, *width, *height);
                    continue;
                }
            }
            fail("frame must be {x, y, width, height} with finite numbers");
            continue;
        }

        const PropertyEntry* entry = manager.moduleClass->findProperty(name);
        if (!entry) {
            fail(component + " has no property \"" + name + "\"");
            continue;
        }
        ScriptArgument scriptArgument;
        // The function itself never crosses. An event property carries true when a function is
        // given and an empty value when it is absent.
        if (entry->isEvent) {
            if (!absent) {
                if (describeType(ctx, value) != "function") {
                    fail("property \"" + name + "\" of " + component + " must be a function, got " + describeType(ctx, value));
                    continue;
                }
                scriptArgument.value = Value(true);
            }
        } else {
            // A foreign value keeps only its type name. Whether that is acceptable is left to the
            // entry's prepare().
            scriptArgument.jsType = foreignTypeName(ctx, value);
            if (!scriptArgument.jsType) {
                auto converted = valueFromJS(ctx, value);
                if (!converted) {
                    fail("property \"" + name + "\" of " + component + " cannot be read: " + converted.error().description);
                    continue;
                }
                scriptArgument.value = std::move(converted).value();
            }
        }
        PropertyUpdate update;
        // prepare() decides whether the value fits. The error message uses the entry's own
        // description of what it expects.
        if (!entry->prepare(scriptArgument, update)) {
            fail("property \"" + name + "\" of " + component + " must be " + entry->expected + ", got " + scriptArgument.typeName());
            continue;
        }
        // Updates keep the order in which the object's names were enumerated, which is the order
        // apply() runs them.
        out.updates.emplace_back(name, std::move(update));
    }
    JSPropertyNameArrayRelease(names);
    return ok;
}

JSValueRef ScriptUIManager::createView(JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef* exception)
{
    JSValueRef component = argumentAt(ctx, arguments, 0);
    if (!JSValueIsString(ctx, component))
        return throwError(ctx, exception, "UIManager.createView: the component must be a string, got " + describeType(ctx, component));
    std::string name = jsToString(ctx, component);
    auto manager = m_uiManager->managerForComponent(name);
    if (!manager)
        return throwError(ctx, exception, "UIManager.createView: unknown component \"" + name + "\"");
    UIManager::Props props;
    // prepareProps has already set the exception, so only undefined is returned.
    if (!prepareProps(ctx, *manager, argumentAt(ctx, arguments, 1), "UIManager.createView", props, exception))
        return JSValueMakeUndefined(ctx);
    // The tag comes back at once, before the main thread has made the view.
    int64_t tag = m_uiManager->createView(manager, std::move(props));
    return JSValueMakeNumber(ctx, double(tag));
}

JSValueRef ScriptUIManager::updateView(JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef* exception)
{
    int64_t tag = 0;
    if (!readTag(ctx, argumentAt(ctx, arguments, 0), tag))
        return throwError(ctx, exception, "UIManager.updateView: the tag must be an integer, got " + describeType(ctx, argumentAt(ctx, arguments, 0)));
    auto manager = m_uiManager->managerForTag(tag);
    // managerForTag fails for unknown tags and for root tags, so root views cannot be updated.
    if (!manager)
        return throwError(ctx, exception, "UIManager.updateView: " + manager.error().description);
    UIManager::Props props;
    if (!prepareProps(ctx, **manager, argumentAt(ctx, arguments, 1), "UIManager.updateView", props, exception))
        return JSValueMakeUndefined(ctx);
    if (auto updated = m_uiManager->updateView(tag, std::move(props)); !updated)
        return throwError(ctx, exception, "UIManager.updateView: " + updated.error().description);
    return JSValueMakeUndefined(ctx);
}

JSValueRef ScriptUIManager::setChildren(JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef* exception)
{
    int64_t parent = 0;
    if (!readTag(ctx, argumentAt(ctx, arguments, 0), parent))
        return throwError(ctx, exception, "UIManager.setChildren: the parent tag must be an integer, got " + describeType(ctx, argumentAt(ctx, arguments, 0)));
    JSValueRef list = argumentAt(ctx, arguments, 1);
    // A value that is not an array, or one that fails to convert, goes to the same error.
    auto tags = JSValueIsArray(ctx, list) ? valueFromJS(ctx, list) : core::Result<Value>(core::Error());
    if (!tags || !tags->isList())
        return throwError(ctx, exception, "UIManager.setChildren: the children must be an array of tags, got " + describeType(ctx, list));
    std::vector<int64_t> children;
    for (auto& item : *tags->asList()) {
        // Only integer Values are accepted, so a fractional number in the array rejects the whole
        // call.
        if (!item.isInteger())
            return throwError(ctx, exception, "UIManager.setChildren: every child must be an integer tag");
        children.push_back(*item.asInteger());
    }
    // The UI manager checks that the tags exist, that none repeats and that no cycle forms. The
    // tree changes only when all checks pass.
    if (auto done = m_uiManager->setChildren(parent, children); !done)
        return throwError(ctx, exception, "UIManager.setChildren: " + done.error().description);
    return JSValueMakeUndefined(ctx);
}

JSValueRef ScriptUIManager::removeView(JSContextRef ctx, std::span<const JSValueRef> arguments, JSValueRef* exception)
{
    int64_t tag = 0;
    if (!readTag(ctx, argumentAt(ctx, arguments, 0), tag))
        return throwError(ctx, exception, "UIManager.removeView: the tag must be an integer, got " + describeType(ctx, argumentAt(ctx, arguments, 0)));
    auto removed = m_uiManager->removeView(tag);
    if (!removed)
        return throwError(ctx, exception, "UIManager.removeView: " + removed.error().description);
    // The script gets every removed tag, the removed view's own tag first.
    Value::List list(removed->begin(), removed->end());
    return valueToJS(ctx, Value(std::move(list)), nullptr);
}

}
