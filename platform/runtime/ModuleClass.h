#pragma once

// What the runtime knows of a registered module class: its script name, how to make it,
// its methods and (for view managers) its view properties. Filled by ModuleDefinition at
// program load; read-only afterwards.

#include "platform/core/Result.h"
#include "platform/runtime/ArgumentConversion.h"
#include "platform/runtime/Callback.h"
#include "platform/runtime/Promise.h"
#include "platform/runtime/ViewManager.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::runtime {

class Module;

// Where a call's arguments come from: the script, or a C++ caller's value list.
class ArgumentSource {
public:
    virtual ~ArgumentSource() = default;
    virtual size_t count() const = 0;
    // Fails when the argument cannot be read (cyclic, nested too deeply); the error's
    // description says why.
    virtual core::Result<ScriptArgument> read(size_t index) = 0;
    // The callback at `index`: empty for null or undefined, absent when the argument is
    // something other than a function.
    virtual std::optional<Callback> callback(size_t index) = 0;
    virtual Promise promise() = 0;
};

// Reads one call's arguments in order; the first failure becomes the call's error message,
// e.g. "Haulix.readFile: argument 1 must be a string, got number". `caller` must outlive
// the reader.
class ArgumentReader {
public:
    ArgumentReader(ArgumentSource& source, std::string_view caller) : m_source(source), m_caller(caller) { }

    bool failed() const { return m_failed; }
    const std::string& error() const { return m_error; }

    template<typename T>
    T read(size_t index)
    {
        T out {};
        if (m_failed)
            return out;
        if constexpr (std::is_same_v<T, Promise>) {
            return m_source.promise();
        } else if constexpr (std::is_same_v<T, Callback>) {
            if (auto callback = m_source.callback(index))
                return std::move(*callback);
            auto argument = m_source.read(index);
            fail(index, "must be a function, got " + std::string(argument ? argument->typeName() : "object"));
        } else {
            auto argument = m_source.read(index);
            if (!argument)
                fail(index, "cannot be read: " + argument.error().description);
            else if (!ArgumentTraits<T>::convert(*argument, out))
                fail(index, std::string("must be ") + ArgumentTraits<T>::expected + ", got " + argument->typeName());
        }
        return out;
    }

private:
    void fail(size_t index, const std::string& what)
    {
        m_failed = true;
        m_error = std::string(m_caller) + ": argument " + std::to_string(index + 1) + " " + what;
    }

    ArgumentSource& m_source;
    std::string_view m_caller;
    bool m_failed { false };
    std::string m_error;
};

struct MethodEntry {
    using Invocation = std::function<void(Module&)>;

    std::string name;
    std::vector<std::string> aliases;
    std::vector<ArgumentKind> parameters;
    // Arguments the script passes: every parameter but a trailing Promise.
    size_t scriptArgumentCount { 0 };
    size_t callbackCount { 0 };
    bool returnsPromise { false };
    // Converts the arguments into a call ready to run on the method queue; empty when the
    // reader failed.
    std::function<Invocation(ArgumentReader&)> prepare;

    bool answersTo(std::string_view n) const;
    // Runs a prepared call; a C++ exception escaping the method is logged, not propagated.
    void run(const Invocation&, Module&) const;
};

// What a property update works on, on the main thread (implemented by the UI manager).
class PropertyTarget {
public:
    virtual ~PropertyTarget() = default;
    virtual ui::View& view() = 0;
    virtual ViewManager& manager() = 0;
    // The way back to the property's value from before its first setting.
    virtual bool hasOriginal(const std::string& property) const = 0;
    virtual void setOriginal(const std::string& property, std::function<void(ui::View&)> restore) = 0;
    virtual void restoreOriginal(const std::string& property) = 0;
    // The manager's default view (made once); `fallback` makes one when the manager does not.
    virtual ui::View* defaultView(const std::function<std::shared_ptr<ui::View>()>& fallback) = 0;
    virtual ViewEventHandler eventHandler(const std::string& property) = 0;
    // The view (or default view) is not of the type the property was declared for.
    virtual void reportTypeMismatch(const std::string& property) = 0;
};

using PropertyUpdate = std::function<void(PropertyTarget&)>;

struct PropertyEntry {
    std::string name;
    ArgumentKind kind { ArgumentKind::Any };
    const char* expected { "" };
    bool isEvent { false };
    // Turns a script value into an update; an absent value clears the property. False when
    // the value is of the wrong kind. For event properties the value says whether the script
    // has a handler.
    std::function<bool(const ScriptArgument&, PropertyUpdate&)> prepare;
};

struct ModuleClass {
    std::string name;
    // View managers only.
    std::string componentName;
    bool requiresMainQueueSetup { false };
    std::function<std::shared_ptr<Module>()> make;
    std::vector<MethodEntry> methods;
    std::vector<PropertyEntry> properties;

    bool isViewManager() const { return !componentName.empty(); }
    const MethodEntry* findMethod(std::string_view) const;
    const PropertyEntry* findProperty(std::string_view) const;
};

// Registration happens at program load; a second class with a name already taken is
// refused with an error in the log.
void registerModuleClass(std::unique_ptr<ModuleClass>);
// Every registered class, the built-in ones included.
std::vector<const ModuleClass*> registeredModuleClasses();

}
