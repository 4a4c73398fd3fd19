#pragma once

// Declaring a module's methods and a view manager's properties, and registering the class.
//
//   class Haulix final : public Module {
//   public:
//       static void define(ModuleDefinition<Haulix>& d)
//       {
//           d.method("readFile", &Haulix::readFile);
//           d.method("cancel", &Haulix::cancel).alias("abort");
//       }
//       void readFile(std::optional<std::string> path, Promise);
//       void cancel(int64_t taskId);
//   };
//   NV_EXPORT_MODULE(Haulix);
//
// The parameter types decide how each script argument converts (ArgumentConversion.h). A
// Promise must be the last parameter; the script then gets a Promise back and passes one
// argument fewer. Callback parameters take script functions in their places. The script
// must pass exactly as many arguments as declared. Methods return void.
//
// View managers also declare properties:
//   d.property("title", &Badge::setTitle, &Badge::title);      view setter and getter
//   d.property("accent", &BadgeManager::setAccent);           manager custom setter
//   d.eventProperty("onTap", &Badge::setOnTap);               takes a ViewEventHandler
// A custom setter is void (std::optional<T> or Value, V& view, const V& defaultView).

#include "platform/runtime/ModuleClass.h"

#include <concepts>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform::runtime {

namespace detail {

template<typename T>
constexpr ArgumentKind parameterKind()
{
    if constexpr (std::is_same_v<T, Promise>)
        return ArgumentKind::Promise;
    else if constexpr (std::is_same_v<T, Callback>)
        return ArgumentKind::Callback;
    else
        return ArgumentTraits<T>::kind;
}

template<typename T>
concept MethodParameter = std::is_same_v<T, Promise> || std::is_same_v<T, Callback> || ScriptConvertible<T>;

template<typename... P>
constexpr bool promiseOnlyLast()
{
    constexpr bool isPromise[] = { std::is_same_v<std::decay_t<P>, Promise>..., false };
    for (size_t i = 0; i + 1 < sizeof...(P); ++i) {
        if (isPromise[i])
            return false;
    }
    return true;
}

template<typename M, typename F, typename... P, size_t... I>
MethodEntry::Invocation prepareInvocation(F function, ArgumentReader& reader, std::index_sequence<I...>)
{
    // Braced initialisation reads the arguments left to right.
    std::tuple<std::decay_t<P>...> arguments { reader.template read<std::decay_t<P>>(I)... };
    if (reader.failed())
        return {};
    return [function, arguments = std::move(arguments)](Module& module) mutable {
        std::apply([&](auto&... values) { (static_cast<M&>(module).*function)(static_cast<P&&>(values)...); }, arguments);
    };
}

std::string methodNameFromSelector(std::string_view);
std::string unqualifiedClassName(std::string_view);
std::string componentNameFromClassName(std::string_view);
void addBaseViewProperties(ModuleClass&);

}

template<typename M>
class ModuleDefinition {
public:
    explicit ModuleDefinition(ModuleClass& moduleClass) : m_class(moduleClass) { }

    class MethodDeclaration {
    public:
        MethodDeclaration(ModuleClass& moduleClass, size_t index) : m_class(moduleClass), m_index(index) { }
        // Another name the script may call the method by.
        MethodDeclaration& alias(std::string_view name)
        {
            m_class.methods[m_index].aliases.push_back(detail::methodNameFromSelector(name));
            return *this;
        }

    private:
        ModuleClass& m_class;
        size_t m_index;
    };

    // `name` may be a whole selector ("readFile:resolver:rejecter:"): the script name is the
    // part before the first colon.
    template<typename C, typename... P>
        requires std::derived_from<M, C>
    MethodDeclaration method(std::string_view name, void (C::*function)(P...))
    {
        return addMethod<P...>(name, function);
    }
    template<typename C, typename... P>
        requires std::derived_from<M, C>
    MethodDeclaration method(std::string_view name, void (C::*function)(P...) const)
    {
        return addMethod<P...>(name, function);
    }

    // The bridge then makes the module on the main thread.
    void requiresMainQueueSetup(bool value = true) { m_class.requiresMainQueueSetup = value; }

    // A typed property that goes to the view's setter; clearing it restores the getter's
    // value from before the first setting.
    template<typename V, typename T, typename G>
        requires std::derived_from<M, ViewManager> && std::derived_from<V, ui::View>
    void property(std::string name, void (V::*setter)(T), G (V::*getter)() const)
    {
        using Stored = std::decay_t<T>;
        static_assert(ScriptConvertible<Stored>, "unsupported property type");
        static_assert(std::is_convertible_v<G, Stored>, "the getter must return what the setter takes");
        PropertyEntry entry = makeEntry<Stored>(name);
        entry.prepare = [setter, getter, name](const ScriptArgument& argument, PropertyUpdate& update) {
            if (argument.isAbsent()) {
                update = [name](PropertyTarget& target) { target.restoreOriginal(name); };
                return true;
            }
            Stored value {};
            if (!ArgumentTraits<Stored>::convert(argument, value))
                return false;
            update = [setter, getter, name, value = std::move(value)](PropertyTarget& target) {
                auto* view = dynamic_cast<V*>(&target.view());
                if (!view)
                    return target.reportTypeMismatch(name);
                if (!target.hasOriginal(name)) {
                    target.setOriginal(name, [setter, original = Stored((view->*getter)())](ui::View& restored) {
                        if (auto* typed = dynamic_cast<V*>(&restored))
                            (typed->*setter)(original);
                    });
                }
                (view->*setter)(value);
            };
            return true;
        };
        addProperty(std::move(entry));
    }

    // A property that goes to the manager's setter with the view and the default view;
    // clearing it calls the setter with an absent value.
    template<typename T, typename V, typename D>
        requires std::derived_from<M, ViewManager> && std::derived_from<V, ui::View> && std::same_as<std::remove_const_t<D>, V>
    void property(std::string name, void (M::*setter)(T, V&, D&))
    {
        using Stored = std::decay_t<T>;
        static_assert(std::is_same_v<Stored, core::Value> || requires { typename Stored::value_type; requires std::is_same_v<Stored, std::optional<typename Stored::value_type>>; },
            "a custom setter takes std::optional<T> or Value, so that clearing can pass an absent value");
        static_assert(ScriptConvertible<Stored>, "unsupported property type");
        PropertyEntry entry = makeEntry<Stored>(name);
        entry.prepare = [setter, name](const ScriptArgument& argument, PropertyUpdate& update) {
            Stored value {};
            if (!ArgumentTraits<Stored>::convert(argument, value))
                return false;
            update = [setter, name, value = std::move(value)](PropertyTarget& target) {
                auto* view = dynamic_cast<V*>(&target.view());
                auto* defaultView = dynamic_cast<V*>(target.defaultView(defaultViewFactory<V>()));
                if (!view || !defaultView)
                    return target.reportTypeMismatch(name);
                (static_cast<M&>(target.manager()).*setter)(value, *view, *defaultView);
            };
            return true;
        };
        addProperty(std::move(entry));
    }

    // The view gets a handler while the script has one for the property, an empty one after.
    template<typename V, typename H>
        requires std::derived_from<M, ViewManager> && std::derived_from<V, ui::View> && std::constructible_from<std::decay_t<H>, ViewEventHandler>
    void eventProperty(std::string name, void (V::*setter)(H))
    {
        PropertyEntry entry;
        entry.name = name;
        entry.kind = ArgumentKind::Callback;
        entry.expected = "a function";
        entry.isEvent = true;
        entry.prepare = [setter, name](const ScriptArgument& argument, PropertyUpdate& update) {
            bool present = !argument.isAbsent();
            update = [setter, name, present](PropertyTarget& target) {
                auto* view = dynamic_cast<V*>(&target.view());
                if (!view)
                    return target.reportTypeMismatch(name);
                (view->*setter)(present ? target.eventHandler(name) : ViewEventHandler {});
            };
            return true;
        };
        addProperty(std::move(entry));
    }

private:
    template<typename... P, typename F>
    MethodDeclaration addMethod(std::string_view name, F function)
    {
        static_assert((detail::MethodParameter<std::decay_t<P>> && ...), "unsupported parameter type");
        static_assert(detail::promiseOnlyLast<P...>(), "a Promise must be the last parameter");
        MethodEntry entry;
        entry.name = detail::methodNameFromSelector(name);
        entry.parameters = { detail::parameterKind<std::decay_t<P>>()... };
        entry.returnsPromise = ((std::is_same_v<std::decay_t<P>, Promise>) || ...);
        entry.callbackCount = ((std::is_same_v<std::decay_t<P>, Callback> ? 1 : 0) + ... + 0);
        entry.scriptArgumentCount = sizeof...(P) - (entry.returnsPromise ? 1 : 0);
        entry.prepare = [function](ArgumentReader& reader) {
            return detail::prepareInvocation<M, F, P...>(function, reader, std::index_sequence_for<P...> {});
        };
        m_class.methods.push_back(std::move(entry));
        return MethodDeclaration(m_class, m_class.methods.size() - 1);
    }

    template<typename Stored>
    static PropertyEntry makeEntry(const std::string& name)
    {
        PropertyEntry entry;
        entry.name = name;
        entry.kind = ArgumentTraits<Stored>::kind;
        entry.expected = ArgumentTraits<Stored>::expected;
        return entry;
    }

    template<typename V>
    static std::function<std::shared_ptr<ui::View>()> defaultViewFactory()
    {
        if constexpr (std::is_default_constructible_v<V>)
            return [] { return std::make_shared<V>(); };
        else
            return {};
    }

    void addProperty(PropertyEntry entry)
    {
        // A later declaration of a name replaces an earlier one (a base property included).
        for (auto& existing : m_class.properties) {
            if (existing.name == entry.name) {
                existing = std::move(entry);
                return;
            }
        }
        m_class.properties.push_back(std::move(entry));
    }

    ModuleClass& m_class;
};

// The one accepted `define`: `static void define(ModuleDefinition<M>&)`, or none (Module's
// own, which declares nothing). A member function, another parameter, an overload set or a
// base class's define all fail here rather than register a module without its methods.
template<typename M>
concept ModuleDefineSignature = requires {
    requires std::same_as<decltype(&M::define), void (*)(ModuleDefinition<M>&)>
        || std::same_as<decltype(&M::define), void (*)(Module::NoDefinition)>;
};

template<typename M>
    requires std::derived_from<M, Module>
struct ModuleRegistrar {
    static_assert(ModuleDefineSignature<M>, "a module class declares its methods in exactly `static void define(ModuleDefinition<Class>& d)`");

    ModuleRegistrar(std::string_view className, std::string_view declaredName)
    {
        auto moduleClass = std::make_unique<ModuleClass>();
        moduleClass->name = declaredName.empty() ? detail::unqualifiedClassName(className) : std::string(declaredName);
        moduleClass->make = [] { return std::make_shared<M>(); };
        if constexpr (std::derived_from<M, ViewManager>) {
            moduleClass->componentName = declaredName.empty() ? detail::componentNameFromClassName(moduleClass->name) : moduleClass->name;
            detail::addBaseViewProperties(*moduleClass);
        }
        if constexpr (std::same_as<decltype(&M::define), void (*)(ModuleDefinition<M>&)>) {
            ModuleDefinition<M> definition(*moduleClass);
            M::define(definition);
        }
        registerModuleClass(std::move(moduleClass));
    }
};

}

#define NV_MODULE_CONCAT_INNER(a, b) a##b
#define NV_MODULE_CONCAT(a, b) NV_MODULE_CONCAT_INNER(a, b)

// Registers a module class at program load under its class name (without namespaces). A
// `define` of any other form than `static void define(ModuleDefinition<Class>&)` does not
// compile.
#define NV_EXPORT_MODULE(ClassName) NV_EXPORT_MODULE_AS(ClassName, "")
// Registers a module class at program load under `Name`; for a view manager, `Name` is
// also the component's name.
#define NV_EXPORT_MODULE_AS(ClassName, Name)                                                              \
    static const ::platform::runtime::ModuleRegistrar<ClassName> NV_MODULE_CONCAT(nvModuleRegistrar_, __COUNTER__) \
    {                                                                                                     \
        #ClassName, Name                                                                                  \
    }
