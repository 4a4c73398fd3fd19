#pragma once

// The machinery behind appearance callbacks, shared by views, controllers and windows.
// Not for use outside platform/ui.

#include <functional>
#include <memory>
#include <vector>

namespace platform::ui {

class View;
class ViewController;
class Window;

namespace detail {

// A window that is there and shown.
bool isShown(const Window*);

// The controllers whose views lie in `root`'s subtree (root included), in tree order:
// every controller comes before those whose views lie inside its view.
std::vector<std::shared_ptr<ViewController>> controllersInTree(View& root);

// While one exists, moving views does not change any controller's appearance: the
// operation that made it announces the changes itself.
class AppearanceSuppression {
public:
    AppearanceSuppression();
    ~AppearanceSuppression();
    AppearanceSuppression(const AppearanceSuppression&) = delete;
    AppearanceSuppression& operator=(const AppearanceSuppression&) = delete;
    static bool active();
};

// A layout pass is under way while one exists (View::layoutIfNeeded makes one). Work
// deferred with afterLayoutPass runs when the outermost one ends, in the order deferred.
class LayoutPassScope {
public:
    LayoutPassScope();
    ~LayoutPassScope();
    LayoutPassScope(const LayoutPassScope&) = delete;
    LayoutPassScope& operator=(const LayoutPassScope&) = delete;
    static bool active();
};
void afterLayoutPass(std::function<void()>);

// Announces that a subtree appears or disappears: the will-callbacks on construction,
// the did-callbacks on finish() (or destruction). Does nothing under a suppression.
class AppearanceChange {
public:
    AppearanceChange(View& root, bool appearing, bool animated);
    ~AppearanceChange() { finish(); }
    AppearanceChange(const AppearanceChange&) = delete;
    AppearanceChange& operator=(const AppearanceChange&) = delete;
    void finish();

private:
    std::vector<std::shared_ptr<ViewController>> m_controllers;
};

}

}
