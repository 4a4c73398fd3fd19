// Navigation and tab bar controllers show one child over their whole view; a child
// presents from the container; window levels.

#include "UITestSupport.h"

#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

namespace uitest {

namespace {

// Checks that navigation and tab bar controllers keep only their current child's view inside their
// own view, and that they move appearance states as the child changes. It also checks that they
// refuse children owned elsewhere, that presenting from a contained controller goes through the
// outermost container, and how window levels order. Each child is a RecordingController made by
// controller(), and all of them write to the fixture's one Log. shownViews reads the container
// view's subviews, so a test can confirm that exactly one child view is mounted after each push,
// pop or selection. Tests that need a real window on screen get it from showWindow before they
// check appearance states.
class Containers : public UITest {
protected:
    // Every controller made here shares m_log, so controllers from one test write to a single log.
    std::shared_ptr<RecordingController> controller(const std::string& name) { return std::make_shared<RecordingController>(name, m_log); }

    // The controllers whose views lie in the container's view, in order.
    static std::vector<std::shared_ptr<View>> shownViews(ViewController& container) { return container.view()->subviews(); }

    Log m_log;
};

}

TEST_F(Containers, NavigationShowsItsTopAndKeepsTheRoot)
{
    auto root = controller("root");
    auto navigation = NavigationController::withRootViewController(root);
    auto window = showWindow(navigation);
    EXPECT_EQ(navigation->topViewController(), root);
    EXPECT_EQ(root->parentViewController(), navigation);
    ASSERT_EQ(shownViews(*navigation).size(), 1u);
    EXPECT_EQ(shownViews(*navigation)[0], root->view());
    // The child fills the container: its frame equals the container's bounds, not its frame, so
    // the container's own position does not offset the child.
    EXPECT_EQ(root->view()->frame(), navigation->view()->bounds());
    EXPECT_EQ(root->appearanceState(), AppearanceState::Appeared);

    auto second = controller("second");
    navigation->pushViewController(second, false);
    EXPECT_EQ(navigation->topViewController(), second);
    EXPECT_EQ(navigation->viewControllers().size(), 2u);
    ASSERT_EQ(shownViews(*navigation).size(), 1u);
    EXPECT_EQ(shownViews(*navigation)[0], second->view());
    // Even without animation, the push moves the covered root straight to Disappeared while the
    // new top becomes Appeared.
    EXPECT_EQ(root->appearanceState(), AppearanceState::Disappeared);
    EXPECT_EQ(second->appearanceState(), AppearanceState::Appeared);

    // The pop hands back the controller it removed and detaches it, so its parent becomes null.
    EXPECT_EQ(navigation->popViewControllerAnimated(false), second);
    EXPECT_EQ(second->parentViewController(), nullptr);
    EXPECT_EQ(navigation->topViewController(), root);
    // With one controller left, the pop returns null and the root stays mounted.
    EXPECT_EQ(navigation->popViewControllerAnimated(false), nullptr) << "the root stays";
    EXPECT_EQ(shownViews(*navigation)[0], root->view());
}

TEST_F(Containers, TabBarShowsItsSelectedController)
{
    auto first = controller("first");
    auto second = controller("second");
    auto tabs = std::make_shared<TabBarController>();
    // With no children set there is nothing to select, so the selection is null rather than an
    // index into an empty list.
    EXPECT_EQ(tabs->selectedViewController(), nullptr);
    tabs->setViewControllers({ first, second });
    auto window = showWindow(tabs);
    // Setting children on an empty tab bar selects index 0.
    EXPECT_EQ(tabs->selectedViewController(), first);
    EXPECT_EQ(tabs->selectedIndex(), 0u);

    tabs->setSelectedIndex(1);
    EXPECT_EQ(tabs->selectedViewController(), second);
    ASSERT_EQ(shownViews(*tabs).size(), 1u);
    EXPECT_EQ(shownViews(*tabs)[0], second->view());
    EXPECT_EQ(first->appearanceState(), AppearanceState::Disappeared);

    // Index 7 lies past the last of the two tabs, so the selection stays on the second.
    tabs->setSelectedIndex(7);
    EXPECT_EQ(tabs->selectedViewController(), second) << "out of range changes nothing";
    // A controller that is not one of the tabs is ignored as a selection.
    tabs->setSelectedViewController(controller("stranger"));
    EXPECT_EQ(tabs->selectedViewController(), second);
    // Selecting by controller updates the index as well: first sits at index 0.
    tabs->setSelectedViewController(first);
    EXPECT_EQ(tabs->selectedIndex(), 0u);

    // The new list drops first, which is detached; second is still in the list, so it stays
    // selected.
    tabs->setViewControllers({ second });
    EXPECT_EQ(first->parentViewController(), nullptr);
    EXPECT_EQ(tabs->selectedViewController(), second);
}

TEST_F(Containers, AControllerOfAnotherContainerOrAPresentedOneIsRefused)
{
    auto child = controller("child");
    auto navigation = NavigationController::withRootViewController(child);
    auto tabs = std::make_shared<TabBarController>();
    // The child already belongs to the navigation controller, so the tab bar takes none of the
    // list and its children stay empty.
    tabs->setViewControllers({ child });
    EXPECT_TRUE(tabs->viewControllers().empty());
    EXPECT_EQ(child->parentViewController(), navigation);
    // Pushing a container onto itself is refused, leaving only the root.
    navigation->pushViewController(navigation, false);
    EXPECT_EQ(navigation->viewControllers().size(), 1u);
}

// What the engagement host does: present a form sheet from the top or selected controller.
TEST_F(Containers, TheTopControllerPresentsAFormSheetOverTheWindow)
{
    auto root = controller("root");
    auto tabs = std::make_shared<TabBarController>();
    auto navigation = NavigationController::withRootViewController(root);
    tabs->setViewControllers({ navigation, controller("other") });
    auto window = showWindow(tabs);

    // The cast holds because the navigation controller is the first tab and so the default
    // selection; its top is root.
    auto presenter = std::static_pointer_cast<NavigationController>(tabs->selectedViewController())->topViewController();
    ASSERT_EQ(presenter, root);
    auto sheet = controller("sheet");
    sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    bool completed = false;
    // With animation off, the completion runs before presentViewController returns, so completed
    // is checked at once.
    presenter->presentViewController(sheet, false, [&] { completed = true; });
    EXPECT_TRUE(completed);
    // Root asked to present, yet the presenting controller is the tab bar that contains it.
    EXPECT_EQ(sheet->presentingViewController(), tabs) << "a contained controller presents from its container";
    EXPECT_EQ(sheet->view()->window().get(), window.get());
    EXPECT_EQ(sheet->appearanceState(), AppearanceState::Appeared);
}

TEST_F(Containers, WindowLevels)
{
    auto window = std::make_shared<Window>();
    EXPECT_EQ(window->windowLevel(), WindowLevelNormal);
    // Levels may go below normal; normal minus one reads back as -1.
    window->setWindowLevel(WindowLevelNormal - 1);
    EXPECT_EQ(window->windowLevel(), -1);
    EXPECT_LT(window->windowLevel(), WindowLevelNormal);
    EXPECT_GT(WindowLevelAlert, WindowLevelNormal);
}

}
