#pragma once

// What the navigation and tab bar controllers share: showing one child's view over the
// whole container, and taking children in and out. Main thread only.

#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace platform::ui::detail {

// False (with a warning naming `container`) for a controller that is presented, or a
// child of another container.
bool canAdopt(ViewController& container, const std::shared_ptr<ViewController>& child, const std::string& containerName);
void adopt(ViewController& container, const std::shared_ptr<ViewController>& child);
void release(const std::shared_ptr<ViewController>& child);
// Puts `shown`'s view over the container's loaded view, and takes the other children's
// views out of it.
void showChild(ViewController& container, const std::shared_ptr<ViewController>& shown);

}
