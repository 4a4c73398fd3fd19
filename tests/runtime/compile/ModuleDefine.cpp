// Compiled by the compile-check tests, once per case: case 0 must compile, every other case
// must stop at the registrar's check of `define`.

#include "platform/runtime/ModuleDefinition.h"

using namespace platform::runtime;

class Checked final : public Module {
public:
#if NV_DEFINE_CASE == 0
    static void define(ModuleDefinition<Checked>& d) { d.method("run", &Checked::run); }
#elif NV_DEFINE_CASE == 1
    // Not static.
    void define(ModuleDefinition<Checked>& d) { d.method("run", &Checked::run); }
#elif NV_DEFINE_CASE == 2
    // Another parameter type.
    static void define(ModuleDefinition<Module>&) { }
#elif NV_DEFINE_CASE == 3
    // By value.
    static void define(ModuleDefinition<Checked>) { }
#elif NV_DEFINE_CASE == 4
    // Overloaded.
    static void define(ModuleDefinition<Checked>&) { }
    static void define(int) { }
#endif
    void run(std::optional<std::string>) { }
};

class CheckedViewManager final : public ViewManager {
public:
#if NV_DEFINE_CASE == 5
    // A view manager's define is checked the same way.
    static int define(ModuleDefinition<CheckedViewManager>&) { return 0; }
#endif
    std::shared_ptr<platform::ui::View> view() override { return nullptr; }
};

NV_EXPORT_MODULE(Checked);
NV_EXPORT_MODULE_AS(CheckedViewManager, "Checked");
