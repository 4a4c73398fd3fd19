/*
 * Holds the mutex-guarded list of registered module classes, which ModuleRegistrar fills during
 * program load. It also implements the method and property lookups and the name helpers the
 * registrar uses to derive script and component names. Lookups are linear scans in declaration
 * order, so the first matching entry wins.
 */
#include "platform/core/Log.h"
#include "platform/core/ThreadCheck.h"
#include "platform/runtime/ModuleDefinition.h"

#include <exception>
#include <mutex>

namespace platform::runtime {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<ModuleClass>> classes;
};

Registry& registry()
{
    // The registry is made on the first call, so registrars running in other files' static
    // initialisers find it whatever their order. It is never deleted.
    static auto* instance = new Registry;
    return *instance;
}

}

bool MethodEntry::answersTo(std::string_view n) const
{
    if (name == n)
        return true;
    for (auto& alias : aliases) {
        if (alias == n)
            return true;
    }
    return false;
}

void MethodEntry::run(const Invocation& invocation, Module& module) const
{
    // Prepared invocations must run on the module's own queue, which serialises its methods.
    NV_ASSERT_ON_QUEUE(*module.methodQueue());
    try {
        invocation(module);
    } catch (const std::exception& exception) {
        core::writeLog(core::LogLevel::Error, "Runtime: " + module.moduleName() + "." + name + " threw: " + exception.what());
    } catch (...) {
        core::writeLog(core::LogLevel::Error, "Runtime: " + module.moduleName() + "." + name + " threw");
    }
}

const MethodEntry* ModuleClass::findMethod(std::string_view n) const
{
    for (auto& method : methods) {
        if (method.answersTo(n))
            return &method;
    }
    return nullptr;
}

const PropertyEntry* ModuleClass::findProperty(std::string_view n) const
{
    for (auto& property : properties) {
        if (property.name == n)
            return &property;
    }
    return nullptr;
}

// The first registration wins. A later class is refused if its name is taken, or, for a view
// manager, if its component name is taken.
void registerModuleClass(std::unique_ptr<ModuleClass> moduleClass)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& existing : r.classes) {
        if (existing->name == moduleClass->name
            || (moduleClass->isViewManager() && existing->componentName == moduleClass->componentName)) {
            core::writeLog(core::LogLevel::Error, "Runtime: a module or component named \"" + moduleClass->name + "\" is already registered; the second one is ignored");
            return;
        }
    }
    r.classes.push_back(std::move(moduleClass));
}

std::vector<const ModuleClass*> registeredModuleClasses()
{
    // Built-in classes are registered here rather than by a static registrar, which the
    // linker would drop from a static library.
    static std::once_flag builtins;
    // The built-in "View" goes through the same duplicate check as other classes. If a class
    // already claimed "View" at load, the built-in one is refused and logged.
    std::call_once(builtins, [] {
        ModuleRegistrar<PlainViewManager> plainView("PlainViewManager", "View");
    });
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The pointers stay valid afterwards, since the shown code never removes a class from the
    // registry.
    std::vector<const ModuleClass*> list;
    list.reserve(r.classes.size());
    for (auto& moduleClass : r.classes)
        list.push_back(moduleClass.get());
    return list;
}

namespace detail {

// "readFile:resolver:rejecter:" gives "readFile"; a name with no colon is kept whole.
std::string methodNameFromSelector(std::string_view selector)
{
    return std::string(selector.substr(0, selector.find(':')));
}

// The class name comes from stringising, so "ns :: Haulix" leaves " Haulix" after the last "::"
// and the spaces are trimmed.
std::string unqualifiedClassName(std::string_view className)
{
    auto at = className.rfind("::");
    std::string_view name = at == std::string_view::npos ? className : className.substr(at + 2);
    while (!name.empty() && name.front() == ' ')
        name.remove_prefix(1);
    return std::string(name);
}

std::string componentNameFromClassName(std::string_view name)
{
    constexpr std::string_view suffix = "Manager";
    // "BadgeManager" becomes "Badge". A bare "Manager" stays as it is, because the name must be
    // longer than the suffix.
    if (name.size() > suffix.size() && name.ends_with(suffix))
        name.remove_suffix(suffix.size());
    return std::string(name);
}

void addBaseViewProperties(ModuleClass& moduleClass)
{
    // These are added before the class's own define runs, so a view manager declaring the same
    // name replaces the base property.
    ModuleDefinition<PlainViewManager> definition(moduleClass);
    definition.property("backgroundColor", &ui::View::setBackgroundColor, &ui::View::backgroundColor);
    definition.property("hidden", &ui::View::setHidden, &ui::View::isHidden);
}

}

}
