/*
 * Implements the view tree: reparenting with window and appearance notifications, lazy layout,
 * coordinate conversion, hit testing, recogniser ownership and autoresizing. m_frame is kept
 * untransformed, so frame() derives the transformed box and setFrame works backwards from it.
 * Every size change flows through setUntransformedFrame, which autoresizes subviews, marks layout
 * and calls didChangeSize. Moving a view detaches it silently, then tells its whole subtree about
 * a window change. Conversions climb to the root one toSuperview step at a time and come back down
 * with fromSuperview.
 */
#include "platform/ui/View.h"

#include "platform/core/Log.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/LayoutConstraint.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

namespace {

void warn(const char* message) { core::writeLog(core::LogLevel::Warning, std::string("View: ") + message); }

}

View::~View()
{
    // Subviews that outlive us (held elsewhere) must not point back at a dead superview.
    for (auto& subview : m_subviews)
        subview->m_superview.reset();
}

void View::setFrame(Rect frame)
{
    if (m_transform.isIdentity()) {
        setUntransformedFrame(frame);
        return;
    }
    // The transform's translation moves the centre; its linear part sizes the box.
    Point center { frame.center().x - m_transform.tx, frame.center().y - m_transform.ty };
    Size size = m_frame.size();
    if (hasInvertibleTransform()) {
        auto linear = m_transform;
        linear.tx = linear.ty = 0;
        // The inverse of the linear part maps the wanted box back to a bounds size: with a scale
        // of 2, a 200×100 frame gives 100×50 bounds. With a flattening transform, the current size
        // is kept and only the centre moves.
        size = linear.inverted().apply(Rect { 0, 0, frame.width, frame.height }).size();
    }
    setUntransformedFrame({ center.x - size.width / 2, center.y - size.height / 2, size.width, size.height });
}

void View::setUntransformedFrame(Rect frame)
{
    // The size is read before assigning, so subviews resize against the old size. A move alone
    // changes only m_frame: no resize, layout or hook.
    Size oldSize = m_frame.size();
    m_frame = frame;
    if (oldSize != frame.size()) {
        resizeSubviews(oldSize);
        setNeedsLayout();
        didChangeSize(oldSize);
    }
}

void View::setBounds(Rect bounds)
{
    // The bounds size becomes the untransformed frame size around the unchanged centre. A change
    // of origin alone (a scroll) triggers no layout.
    m_boundsOrigin = bounds.origin();
    Point center = m_frame.center();
    setUntransformedFrame({ center.x - bounds.width / 2, center.y - bounds.height / 2, bounds.width, bounds.height });
}

void View::setCenter(Point center)
{
    // Writes m_frame directly: the size is unchanged, so no resize or layout follows.
    m_frame.x = center.x - m_frame.width / 2;
    m_frame.y = center.y - m_frame.height / 2;
}

// The bounds are untouched, so no layout is marked; only frame(), conversions and hit testing
// change.
void View::setTransform(const graphics::AffineTransform& transform) { m_transform = transform; }

bool View::hasInvertibleTransform() const
{
    auto& t = m_transform;
    // A zero or non-finite determinant of the linear part, or a non-finite translation, gives
    // false; hitTest skips such subviews.
    double determinant = t.a * t.d - t.b * t.c;
    return determinant != 0 && std::isfinite(determinant) && std::isfinite(t.tx) && std::isfinite(t.ty);
}

Rect View::transformedFrame() const
{
    Point center = m_frame.center();
    // The corners are taken relative to the centre so the transform pivots there; a 100×50 view
    // rotated a quarter turn gets a 50×100 frame with the same centre.
    Rect aroundCenter { -m_frame.width / 2, -m_frame.height / 2, m_frame.width, m_frame.height };
    return m_transform.apply(aroundCenter).translated(center.x, center.y);
}

Point View::toSuperview(Point point) const
{
    // This is a plain translation: frame origin (10, 20), bounds origin (0, 5) and point (1, 1)
    // give (11, 16).
    if (m_transform.isIdentity())
        return { point.x - m_boundsOrigin.x + m_frame.x, point.y - m_boundsOrigin.y + m_frame.y };
    Point center = m_frame.center();
    // The point is made relative to the bounds centre, transformed, and placed at the frame
    // centre; fromSuperview undoes these steps in reverse.
    Point moved = m_transform.apply(Point { point.x - m_boundsOrigin.x - m_frame.width / 2, point.y - m_boundsOrigin.y - m_frame.height / 2 });
    return { center.x + moved.x, center.y + moved.y };
}

Point View::fromSuperview(Point point) const
{
    if (m_transform.isIdentity())
        return { point.x - m_frame.x + m_boundsOrigin.x, point.y - m_frame.y + m_boundsOrigin.y };
    Point center = m_frame.center();
    Point moved = m_transform.inverted().apply(Point { point.x - center.x, point.y - center.y });
    return { moved.x + m_frame.width / 2 + m_boundsOrigin.x, moved.y + m_frame.height / 2 + m_boundsOrigin.y };
}

void View::setAlpha(double alpha)
{
    // A NaN is ignored and the old value kept; anything else, infinities included, is clamped, so
    // 1.5 becomes 1.
    if (!std::isnan(alpha))
        m_alpha = std::clamp(alpha, 0.0, 1.0);
}

void View::setBorderWidth(double width)
{
    // Non-finite widths are ignored and negatives become 0; setCornerRadius follows the same rule.
    if (std::isfinite(width))
        m_borderWidth = std::max(width, 0.0);
}

void View::setCornerRadius(double radius)
{
    if (std::isfinite(radius))
        m_cornerRadius = std::max(radius, 0.0);
}

bool View::canAdopt(const View& view) const
{
    // Adopting this view or one of its ancestors would make a cycle.
    return &view != this && !isDescendantOf(view);
}

std::optional<size_t> View::indexOf(const View& view) const
{
    for (size_t i = 0; i < m_subviews.size(); ++i) {
        if (m_subviews[i].get() == &view)
            return i;
    }
    return std::nullopt;
}

void View::addSubview(std::shared_ptr<View> view)
{
    insertSubview(std::move(view), m_subviews.size());
}

void View::detach(View& view)
{
    // Only the structural part of a move. The old superview and the layout engine are told while
    // the view is still a subview, then the strong reference is dropped. The caller must hold its
    // own reference to the view.
    auto parent = view.superview();
    if (!parent)
        return;
    parent->willRemoveSubview(view);
    LayoutEngine::viewWillLeaveSuperview(view);
    auto& siblings = parent->m_subviews;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(), [&](auto& s) { return s.get() == &view; }), siblings.end());
    view.m_superview.reset();
    parent->setNeedsLayout();
}

void View::insertSubview(std::shared_ptr<View> view, size_t index)
{
    NV_ASSERT_MAIN_THREAD();
    if (!view)
        return;
    if (!canAdopt(*view)) {
        warn("refusing to add a view to itself or to one of its descendants");
        return;
    }
    if (view->superview().get() == this) {
        // Moving within the same superview: the index counts the other subviews.
        m_subviews.erase(std::find(m_subviews.begin(), m_subviews.end(), view));
        m_subviews.insert(m_subviews.begin() + std::min(index, m_subviews.size()), std::move(view));
        return;
    }
    auto oldWindow = view->window();
    auto newWindow = window();
    // Windows are compared before the move, so moving between superviews of the same window sends
    // no window notifications.
    bool windowChanges = oldWindow != newWindow;
    bool wasShown = detail::isShown(oldWindow.get());
    bool willBeShown = detail::isShown(newWindow.get());
    std::optional<detail::AppearanceChange> appearance;
    // An appearance change is made only when the view goes between a shown and an unshown window;
    // it is created before the move and finished after all the notifications.
    if (wasShown != willBeShown)
        appearance.emplace(*view, willBeShown, false);
    if (windowChanges)
        view->notifyWillMoveToWindow(newWindow.get());

    detach(*view);
    // An index past the end puts the view in front.
    index = std::min(index, m_subviews.size());
    m_subviews.insert(m_subviews.begin() + index, view);
    view->m_superview = weak_from_this();
    didAddSubview(*view);
    view->didMoveToSuperview();
    setNeedsLayout();

    if (windowChanges)
        view->notifyDidMoveToWindow();
    if (appearance)
        appearance->finish();
}

void View::insertSubviewBelow(std::shared_ptr<View> view, const View& sibling)
{
    insertNextTo(std::move(view), sibling, 0);
}

void View::insertSubviewAbove(std::shared_ptr<View> view, const View& sibling)
{
    insertNextTo(std::move(view), sibling, 1);
}

void View::insertNextTo(std::shared_ptr<View> view, const View& sibling, size_t offset)
{
    if (!view || view.get() == &sibling)
        return;
    if (!indexOf(sibling)) {
        warn("refusing to insert next to a view that is not a subview");
        return;
    }
    // The sibling's place among the other subviews: `view` may be one of them already.
    auto others = m_subviews;
    std::erase(others, view);
    size_t index = std::find_if(others.begin(), others.end(), [&](auto& s) { return s.get() == &sibling; }) - others.begin();
    // For subviews [A, B, C], inserting C above A: others is [A, B], A is at 0, and C goes to
    // index 1, giving [A, C, B].
    insertSubview(std::move(view), index + offset);
}

void View::bringSubviewToFront(const View& view)
{
    // Takes insertSubview's same-superview path, a pure reorder; the size taken before the erase
    // is clamped to the front.
    if (auto index = indexOf(view))
        insertSubview(m_subviews[*index], m_subviews.size());
}

void View::sendSubviewToBack(const View& view)
{
    if (auto index = indexOf(view))
        insertSubview(m_subviews[*index], 0);
}

void View::removeFromSuperview()
{
    NV_ASSERT_MAIN_THREAD();
    auto parent = superview();
    if (!parent)
        return;
    // Keep ourselves alive while the superview lets go.
    auto self = shared_from_this();
    auto oldWindow = window();
    std::optional<detail::AppearanceChange> appearance;
    if (detail::isShown(oldWindow.get()))
        appearance.emplace(*this, false, false);
    // The view leaves any window, so its subtree is told it moves to none.
    if (oldWindow)
        notifyWillMoveToWindow(nullptr);
    detach(*this);
    didMoveToSuperview();
    if (oldWindow)
        notifyDidMoveToWindow();
    if (appearance)
        appearance->finish();
}

bool View::isDescendantOf(const View& ancestor) const
{
    for (auto view = superview(); view; view = view->superview()) {
        if (view.get() == &ancestor)
            return true;
    }
    return false;
}

std::shared_ptr<View> View::viewWithTag(int64_t tag)
{
    // Pre-order, depth first, from the back-most subview forward. Since the default tag is 0,
    // searching for 0 returns this view unless its tag was changed.
    if (m_tag == tag)
        return shared_from_this();
    for (auto& subview : m_subviews) {
        if (auto found = subview->viewWithTag(tag))
            return found;
    }
    return nullptr;
}

const View* View::root() const
{
    const View* view = this;
    while (auto parent = view->superview())
        view = parent.get();
    return view;
}

std::shared_ptr<Window> View::window() const
{
    // Only a tree whose root is a Window has one, so a detached subtree gives null.
    auto* window = dynamic_cast<const Window*>(root());
    if (!window)
        return nullptr;
    // The root was reached by raw pointer, so ownership is recovered through weak_from_this; this
    // is null for a window not held by a shared_ptr.
    return std::static_pointer_cast<Window>(std::const_pointer_cast<View>(window->weak_from_this().lock()));
}

void View::notifyWillMoveToWindow(Window* window)
{
    willMoveToWindow(window);
    // The view is told before its subtree. Iterating a copy keeps the loop valid if a hook changes
    // the subviews.
    auto subviews = m_subviews;
    for (auto& subview : subviews)
        subview->notifyWillMoveToWindow(window);
}

void View::notifyDidMoveToWindow()
{
    didMoveToWindow();
    auto subviews = m_subviews;
    for (auto& subview : subviews)
        subview->notifyDidMoveToWindow();
}

void View::layoutIfNeeded()
{
    detail::LayoutPassScope pass;
    if (m_needsLayout) {
        // The flag is cleared before the work, so a layout that marks this view again is left for
        // the next pass rather than looping.
        m_needsLayout = false;
        auto controller = viewController();
        if (controller)
            controller->viewWillLayoutSubviews();
        // The constraints first, as the platform's own layoutSubviews does.
        LayoutEngine::layOutSubviews(*this);
        layoutSubviews();
        if (controller)
            controller->viewDidLayoutSubviews();
    }
    // Copy: a layout may rearrange the subviews.
    auto subviews = m_subviews;
    // Children come after their parent so they see the frames it just set.
    for (auto& subview : subviews)
        subview->layoutIfNeeded();
}

Point View::toRoot(Point point) const
{
    const View* view = this;
    for (auto parent = superview(); parent; parent = parent->superview()) {
        // The root's own step is not applied, so the result is in the root's bounds coordinates.
        point = view->toSuperview(point);
        view = parent.get();
    }
    return point;
}

Point View::fromRoot(Point point) const
{
    std::vector<const View*> chain;
    // Collects every view below the root, this view first, and applies them from the root's child
    // downwards, reversing toRoot.
    for (const View* view = this; view->superview(); view = view->superview().get())
        chain.push_back(view);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        point = (*it)->fromSuperview(point);
    return point;
}

Point View::convertPointTo(Point point, const View* to) const
{
    Point inRoot = toRoot(point);
    if (!to)
        return inRoot;
    auto* myRoot = root();
    auto* theirRoot = to->root();
    if (myRoot != theirRoot) {
        // Through the screen: each root's frame places it there.
        inRoot = theirRoot->fromSuperview(myRoot->toSuperview(inRoot));
    }
    return to->fromRoot(inRoot);
}

Point View::convertPointFrom(Point point, const View* from) const
{
    // A null view means the root's coordinates.
    if (!from)
        return fromRoot(point);
    return from->convertPointTo(point, this);
}

namespace {

bool untransformedUpToRoot(const View* view)
{
    for (; view; view = view->superview().get()) {
        if (!view->transform().isIdentity())
            return false;
    }
    return true;
}

// Translations keep the rectangle's size exactly; other transforms give the bounding box
// of the converted corners.
template<typename Convert>
Rect convertCorners(Rect rect, bool translationOnly, Convert convert)
{
    if (translationOnly)
        return rect.withOrigin(convert(rect.origin()));
    Point corners[4] = { convert({ rect.minX(), rect.minY() }), convert({ rect.maxX(), rect.minY() }), convert({ rect.minX(), rect.maxY() }),
        convert({ rect.maxX(), rect.maxY() }) };
    return Rect::boundingBox(corners);
}

}

Rect View::convertRectTo(Rect rect, const View* to) const
{
    // Only when neither chain up to its root has a transform does the origin alone carry the
    // rectangle; otherwise all four corners are converted.
    bool translationOnly = untransformedUpToRoot(this) && untransformedUpToRoot(to);
    return convertCorners(rect, translationOnly, [&](Point p) { return convertPointTo(p, to); });
}

Rect View::convertRectFrom(Rect rect, const View* from) const
{
    bool translationOnly = untransformedUpToRoot(this) && untransformedUpToRoot(from);
    return convertCorners(rect, translationOnly, [&](Point p) { return convertPointFrom(p, from); });
}

std::shared_ptr<View> View::hitTest(Point point)
{
    // A view failing any test returns null without visiting its subviews, so a subview sticking
    // out past pointInside cannot be hit there.
    if (m_hidden || !m_userInteractionEnabled || m_alpha < 0.01 || !pointInside(point))
        return nullptr;
    // Copy: a hit test override may change the tree.
    auto subviews = m_subviews;
    // Reverse order: the last subview is front-most and wins where subviews overlap.
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it) {
        auto& subview = **it;
        // A flattening transform has no inverse for fromSuperview, so such a subtree cannot be
        // hit.
        if (!subview.hasInvertibleTransform())
            continue;
        if (auto hit = subview.hitTest(subview.fromSuperview(point)))
            return hit;
    }
    // lock() rather than shared_from_this: a view not owned by a shared_ptr gives null instead of
    // throwing.
    return weak_from_this().lock();
}

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer)
{
    NV_ASSERT_MAIN_THREAD();
    if (!recognizer)
        return;
    // A recogniser belongs to one view. Adding it again here does nothing; adding it elsewhere
    // first takes it from the old view.
    if (auto old = recognizer->view()) {
        if (old.get() == this)
            return;
        old->removeGestureRecognizer(recognizer);
    }
    recognizer->m_view = weak_from_this();
    m_gestureRecognizers.push_back(std::move(recognizer));
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer)
{
    NV_ASSERT_MAIN_THREAD();
    // Matched by pointer; a recogniser not on this view is ignored.
    auto it = std::find(m_gestureRecognizers.begin(), m_gestureRecognizers.end(), recognizer);
    if (it == m_gestureRecognizers.end())
        return;
    recognizer->m_view.reset();
    m_gestureRecognizers.erase(it);
}

Responder* View::nextResponder() const
{
    if (auto controller = viewController())
        return controller.get();
    return superview().get();
}

void View::resizeSubviews(Size oldSize)
{
    // With this off, subviews keep their frames when this view's size changes.
    if (!m_autoresizesSubviews)
        return;
    for (auto& subview : m_subviews)
        subview->resizeWithOldSuperviewSize(oldSize, m_frame.size());
}

namespace {

// Shares `delta` among the flexible parts of one axis in proportion to their lengths
// (equally when they are all zero). Returns the new {leading margin, length}.
std::pair<double, double> distribute(double leading, double length, double trailing, bool flexLeading, bool flexLength, bool flexTrailing, double delta)
{
    // Example: leading 10, length 80, trailing 10, with the width and the right margin flexible
    // and delta +30. The total is 90, so the width gains 26.67 and the margin 3.33, returning {10,
    // 106.67}. Negative parts weigh as 0.
    double parts[3] = { leading, length, trailing };
    bool flexible[3] = { flexLeading, flexLength, flexTrailing };
    double total = 0;
    int count = 0;
    for (int i = 0; i < 3; ++i) {
        if (flexible[i]) {
            total += std::max(parts[i], 0.0);
            ++count;
        }
    }
    // With no flexible part, the view keeps its place and size.
    if (count == 0)
        return { leading, length };
    for (int i = 0; i < 3; ++i) {
        if (!flexible[i])
            continue;
        // When all the flexible parts are zero, the change is split equally: two zero margins each
        // take half.
        double share = total > 0 ? std::max(parts[i], 0.0) / total : 1.0 / count;
        parts[i] += delta * share;
    }
    return { parts[0], parts[1] };
}

}

void View::resizeWithOldSuperviewSize(Size oldSize, Size newSize)
{
    if (m_autoresizingMask == Autoresizing::None)
        return;
    auto mask = m_autoresizingMask;
    // The trailing margin is measured against the old superview width; the change is the
    // difference of the widths.
    auto [x, width] = distribute(m_frame.x, m_frame.width, oldSize.width - m_frame.x - m_frame.width,
        hasFlag(mask, Autoresizing::FlexibleLeftMargin), hasFlag(mask, Autoresizing::FlexibleWidth),
        hasFlag(mask, Autoresizing::FlexibleRightMargin), newSize.width - oldSize.width);
    auto [y, height] = distribute(m_frame.y, m_frame.height, oldSize.height - m_frame.y - m_frame.height,
        hasFlag(mask, Autoresizing::FlexibleTopMargin), hasFlag(mask, Autoresizing::FlexibleHeight),
        hasFlag(mask, Autoresizing::FlexibleBottomMargin), newSize.height - oldSize.height);
    // The untransformed frame is set, so a transformed view keeps its transform, and its own
    // subviews autoresize in turn when its size changes.
    setUntransformedFrame({ x, y, width, height });
}

}
