/*
 * Scrolls by moving its bounds origin (the content offset) and zooms by scaling a view that the
 * delegate names. Drags, pinches and timed animations all end in update, which applies the new
 * scale and offset, schedules layout and display, and tells the delegate. The pan and the pinch
 * are private subclasses: they ask this view in shouldBegin whether to start, and their actions
 * call panChanged, panEnded, pinchChanged and pinchEnded. m_zooming, m_dragging and
 * m_dragNeedsRebase let a pinch take over the content in the middle of a drag and hand it back
 * afterwards. A single animation at a time is stepped by a repeating timer that holds this view
 * weakly.
 */
#include "platform/ui/ScrollView.h"

#include "platform/core/Queue.h"
#include "platform/ui/DisplayPass.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/PanGestureRecognizer.h"
#include "platform/ui/PinchGestureRecognizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::ui {

namespace {

bool isFinite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

double lerp(double from, double to, double t) { return from + (to - from) * t; }

// Slow at both ends, as the platform's default animation curve.
double easeInOut(double t) { return t * t * (3 - 2 * t); }

// Past an edge a bouncing drag moves the content at half the finger's speed.
double rubberBand(double value, double limit, bool bounces)
{
    // A negative limit counts as 0. With a limit of 300, a value of 340 becomes 320 when bouncing
    // and 300 when not.
    double lower = 0;
    double upper = std::max(limit, 0.0);
    if (value < lower)
        return bounces ? lower + (value - lower) / 2 : lower;
    if (value > upper)
        return bounces ? upper + (value - upper) / 2 : upper;
    return value;
}

}

namespace {

// A scroll view's own pan and pinch run together: fingers that drag may start pinching.
bool isPartner(const GestureRecognizer& recognizer, const GestureRecognizer& other)
{
    // True only when other is this same scroll view's pan or pinch. Those two therefore neither
    // prevent nor are prevented by each other, while recognisers of other views still are.
    auto view = recognizer.view();
    auto* scrollView = dynamic_cast<const ScrollView*>(view.get());
    return scrollView && other.view() == view
        && (&other == scrollView->panGestureRecognizer().get() || &other == scrollView->pinchGestureRecognizer().get());
}

}

// The scroll view's pan: it declines a drag toward an axis the view cannot scroll.
class ScrollView::Pan final : public PanGestureRecognizer {
protected:
    bool shouldBegin() override
    {
        // Fails the gesture when the recogniser is not on a scroll view.
        auto scrollView = std::dynamic_pointer_cast<ScrollView>(view());
        return scrollView && scrollView->panShouldBegin(*this);
    }
    bool canPrevent(const GestureRecognizer& other) const override { return !isPartner(*this, other); }
    bool canBePreventedBy(const GestureRecognizer& other) const override { return !isPartner(*this, other); }
};

// The scroll view's pinch: only with something to zoom and room to zoom it.
class ScrollView::Pinch final : public PinchGestureRecognizer {
protected:
    bool shouldBegin() override
    {
        auto scrollView = std::dynamic_pointer_cast<ScrollView>(view());
        return scrollView && scrollView->pinchShouldBegin();
    }
    bool canPrevent(const GestureRecognizer& other) const override { return !isPartner(*this, other); }
    bool canBePreventedBy(const GestureRecognizer& other) const override { return !isPartner(*this, other); }
};

// toScale is empty for Scroll and Decelerate animations, which move only the offset.
struct ScrollView::Animation {
    AnimationKind kind;
    core::TimePoint start;
    Point fromOffset;
    Point toOffset;
    double fromScale { 1 };
    std::optional<double> toScale;
    std::shared_ptr<core::Timer> timer;
};

ScrollView::ScrollView()
{
    setUp();
}

ScrollView::ScrollView(Rect frame)
    : View(frame)
{
    setUp();
}

ScrollView::~ScrollView()
{
    if (m_animation && m_animation->timer)
        m_animation->timer->invalidate();
}

void ScrollView::setUp()
{
    setClipsToBounds(true);
    // The actions find this view through the recogniser: they may outlive it in a touch.
    m_pan = std::make_shared<Pan>();
    // Began and Changed move the content, Ended and Cancelled finish the drag, and Failed and
    // Possible are ignored. The lambda captures nothing: it finds the view through the recogniser.
    m_pan->addAction([](GestureRecognizer& recognizer) {
        auto scrollView = std::dynamic_pointer_cast<ScrollView>(recognizer.view());
        if (!scrollView)
            return;
        // Valid because this action is only added to m_pan.
        auto& pan = static_cast<PanGestureRecognizer&>(recognizer);
        switch (recognizer.state()) {
        case GestureRecognizerState::Began:
        case GestureRecognizerState::Changed:
            scrollView->panChanged(pan);
            break;
        case GestureRecognizerState::Ended:
        case GestureRecognizerState::Cancelled:
            scrollView->panEnded(pan);
            break;
        default:
            break;
        }
    });
    m_pinch = std::make_shared<Pinch>();
    m_pinch->addAction([](GestureRecognizer& recognizer) {
        auto scrollView = std::dynamic_pointer_cast<ScrollView>(recognizer.view());
        if (!scrollView)
            return;
        auto& pinch = static_cast<PinchGestureRecognizer&>(recognizer);
        switch (recognizer.state()) {
        case GestureRecognizerState::Began:
        case GestureRecognizerState::Changed:
            scrollView->pinchChanged(pinch);
            break;
        case GestureRecognizerState::Ended:
        case GestureRecognizerState::Cancelled:
            scrollView->pinchEnded(pinch);
            break;
        default:
            break;
        }
    });
}

// --- Values

void ScrollView::setContentSize(Size size)
{
    if (!std::isfinite(size.width) || !std::isfinite(size.height))
        return;
    // Negative sides become 0.
    m_contentSize = { std::max(size.width, 0.0), std::max(size.height, 0.0) };
}

Point ScrollView::maximumContentOffset() const
{
    Size visible = bounds().size();
    // For example, content 1000 tall in bounds 400 tall allows offsets up to 600, and content
    // smaller than the bounds allows only 0.
    return { std::max(m_contentSize.width - visible.width, 0.0), std::max(m_contentSize.height - visible.height, 0.0) };
}

void ScrollView::setScrollEnabled(bool enabled)
{
    m_scrollEnabled = enabled;
    // Only the pan is disabled; the pinch can still zoom.
    m_pan->setEnabled(enabled);
}

void ScrollView::attachRecognizers()
{
    // Attaching needs this view's shared owner, which the constructor does not see yet.
    if (m_pan->view() || weak_from_this().expired())
        return;
    addGestureRecognizer(m_pan);
    addGestureRecognizer(m_pinch);
}

std::shared_ptr<View> ScrollView::hitTest(Point point)
{
    attachRecognizers();
    return View::hitTest(point);
}

void ScrollView::didMoveToSuperview() { attachRecognizers(); }

void ScrollView::didMoveToWindow() { attachRecognizers(); }

void ScrollView::setMinimumZoomScale(double scale)
{
    if (std::isfinite(scale) && scale > 0)
        m_minimumZoomScale = scale;
}

void ScrollView::setMaximumZoomScale(double scale)
{
    if (std::isfinite(scale) && scale > 0)
        m_maximumZoomScale = scale;
}

bool ScrollView::isAnimating() const { return m_animation != nullptr; }

// alwaysBounce lets content smaller than the bounds be dragged anyway.
bool ScrollView::canScrollHorizontally() const { return m_alwaysBounceHorizontal || m_contentSize.width > bounds().width; }

bool ScrollView::canScrollVertically() const { return m_alwaysBounceVertical || m_contentSize.height > bounds().height; }

Point ScrollView::clampedOffset(Point offset, Size contentSize) const
{
    Size visible = bounds().size();
    return { std::clamp(offset.x, 0.0, std::max(contentSize.width - visible.width, 0.0)),
        std::clamp(offset.y, 0.0, std::max(contentSize.height - visible.height, 0.0)) };
}

Point ScrollView::offsetCentring(Point point, Size contentSize) const
{
    Size visible = bounds().size();
    // Puts point in the middle of the visible area, then clamps the offset to the edges.
    return clampedOffset({ point.x - visible.width / 2, point.y - visible.height / 2 }, contentSize);
}

// Every change of scale or offset goes through here. Zooming comes first because it resets
// m_contentSize, then the offset is set. A scale equal to the current one, or one with no zooming
// view, does not zoom.
void ScrollView::update(std::optional<double> scale, Point offset)
{
    // A delegate may let go of this view while hearing of it.
    auto self = weak_from_this().lock();
    bool zoomed = false;
    if (scale && *scale != m_zoomScale) {
        if (auto view = zoomingView()) {
            applyZoom(*view, *scale);
            zoomed = true;
        }
    }
    bool scrolled = offset != contentOffset();
    // The content offset is the bounds origin; the size is kept.
    if (scrolled)
        setBounds({ offset, bounds().size() });
    // Without a change there is no layout, no display pass and no delegate call.
    if (!scrolled && !zoomed)
        return;
    setNeedsLayout();
    scheduleDisplayPass();
    auto delegate = this->delegate();
    if (!delegate)
        return;
    if (scrolled)
        delegate->scrollViewDidScroll(*this);
    if (zoomed)
        delegate->scrollViewDidZoom(*this);
}

void ScrollView::setContentOffset(Point offset, bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    if (!isFinite(offset))
        return;
    // An animated call to the current offset falls through to the immediate path, which still
    // stops any running animation.
    if (animated && offset != contentOffset()) {
        startAnimation(AnimationKind::Scroll, offset, std::nullopt);
        return;
    }
    stopAnimation();
    update(std::nullopt, offset);
}

// --- Zooming

std::shared_ptr<View> ScrollView::zoomingView()
{
    auto delegate = this->delegate();
    if (!delegate)
        return nullptr;
    auto view = delegate->viewForZoomingInScrollView(*this);
    // A view outside this scroll view's tree gives no zooming.
    if (!view || !view->isDescendantOf(*this))
        return nullptr;
    return view;
}

// The scale transform is about the centre. Moving the centre then puts the frame's origin at (0,
// 0), and the content size becomes the scaled frame size. For example, a 200×100 view centred at
// (100, 50) at scale 2 has the frame (−100, −50, 400, 200); its centre moves to (200, 100) and the
// content becomes 400×200.
void ScrollView::applyZoom(View& view, double scale)
{
    m_zoomScale = scale;
    view.setTransform(graphics::AffineTransform::makeScale(scale, scale));
    Rect frame = view.frame();
    Point center = view.center();
    view.setCenter({ center.x - frame.x, center.y - frame.y });
    m_contentSize = frame.size();
}

void ScrollView::setZoomScale(double scale, bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    auto view = zoomingView();
    if (!view || !std::isfinite(scale))
        return;
    // The upper bound is at least the minimum, which keeps the clamp's range valid when the
    // maximum is set below the minimum.
    scale = std::clamp(scale, m_minimumZoomScale, std::max(m_minimumZoomScale, m_maximumZoomScale));
    // The content point in the middle of the view stays there, as far as the edges allow.
    Rect visible = bounds();
    double factor = scale / m_zoomScale;
    // The current middle, scaled by the change: going from zoom 1 to 2 with bounds (0, 0, 300,
    // 300) turns (150, 150) into (300, 300), and centring that gives an offset of (150, 150).
    Point middle { (visible.x + visible.width / 2) * factor, (visible.y + visible.height / 2) * factor };
    Size contentSize { view->bounds().width * scale, view->bounds().height * scale };
    Point offset = offsetCentring(middle, contentSize);
    if (animated && scale != m_zoomScale) {
        startAnimation(AnimationKind::Zoom, offset, scale);
        return;
    }
    stopAnimation();
    update(scale, offset);
}

void ScrollView::zoomToRect(Rect rect, bool animated)
{
    NV_ASSERT_MAIN_THREAD();
    auto view = zoomingView();
    if (!view || !isFinite(rect.origin()) || !std::isfinite(rect.width) || !std::isfinite(rect.height))
        return;
    Size visible = bounds().size();
    constexpr double unbounded = std::numeric_limits<double>::infinity();
    // A side of zero leaves that axis unbounded, so the other axis decides. When both are zero,
    // the clamp gives the maximum scale.
    double byWidth = rect.width > 0 ? visible.width / rect.width : unbounded;
    double byHeight = rect.height > 0 ? visible.height / rect.height : unbounded;
    // The smaller factor makes the whole rectangle fit: visible 300×600 and a 100×100 rectangle
    // give 3 and 6, so the scale is 3.
    double scale = std::min(byWidth, byHeight);
    scale = std::clamp(scale, m_minimumZoomScale, std::max(m_minimumZoomScale, m_maximumZoomScale));
    // Where the rectangle's centre lies in the content once zoomed: the zooming view sits
    // at the content origin, scaled.
    Point boundsOrigin = view->bounds().origin();
    Point center = rect.center();
    Point inContent { (center.x - boundsOrigin.x) * scale, (center.y - boundsOrigin.y) * scale };
    Size contentSize { view->bounds().width * scale, view->bounds().height * scale };
    Point offset = offsetCentring(inContent, contentSize);
    if (animated && (scale != m_zoomScale || offset != contentOffset())) {
        startAnimation(AnimationKind::Zoom, offset, scale);
        return;
    }
    stopAnimation();
    update(scale, offset);
}

// After the normal layout, the current zoom is applied again.
void ScrollView::layoutSubviews()
{
    View::layoutSubviews();
    // A layout may have sized or moved the zooming view: put it back in place, zoomed.
    if (auto view = zoomingView())
        applyZoom(*view, m_zoomScale);
}

// --- Animations

void ScrollView::startAnimation(AnimationKind kind, Point offset, std::optional<double> scale)
{
    // Only one animation runs at a time. Starting a new one drops the old one without telling the
    // delegate that it ended.
    stopAnimation();
    auto animation = std::make_unique<Animation>();
    animation->kind = kind;
    animation->start = core::clock().now();
    animation->fromOffset = contentOffset();
    animation->toOffset = offset;
    animation->fromScale = m_zoomScale;
    animation->toScale = scale;
    // The timer holds this view weakly, so ticks after the view is destroyed do nothing. The cast
    // is valid because the pointer comes from this scroll view.
    std::weak_ptr<View> weak = weak_from_this();
    animation->timer = core::Timer::scheduledRepeating(animationFrameInterval, [weak] {
        if (auto view = weak.lock())
            static_cast<ScrollView&>(*view).stepAnimation();
    });
    m_animation = std::move(animation);
    if (kind == AnimationKind::Decelerate)
        m_decelerating = true;
}

void ScrollView::stopAnimation()
{
    if (!m_animation)
        return;
    // Moved out first, so isAnimating is already false when the timer is invalidated.
    auto animation = std::move(m_animation);
    animation->timer->invalidate();
    if (animation->kind == AnimationKind::Decelerate)
        m_decelerating = false;
}

void ScrollView::stepAnimation()
{
    if (!m_animation)
        return;
    auto& animation = *m_animation;
    // The elapsed share of animationDuration, from 0 to 1.
    double progress = std::clamp(core::toSeconds(core::clock().now() - animation.start) / core::toSeconds(animationDuration), 0.0, 1.0);
    double t = easeInOut(progress);
    Point offset { lerp(animation.fromOffset.x, animation.toOffset.x, t), lerp(animation.fromOffset.y, animation.toOffset.y, t) };
    // Ends exactly on the target, without the remainders that interpolation leaves.
    if (progress >= 1)
        offset = animation.toOffset;
    std::optional<double> scale;
    if (animation.toScale)
        scale = progress >= 1 ? *animation.toScale : lerp(animation.fromScale, *animation.toScale, t);
    if (progress < 1) {
        update(scale, offset);
        return;
    }
    // The last step: finish before telling, so that the delegate sees a settled view and
    // may start something new.
    auto self = weak_from_this().lock();
    // Cleared before update and the delegate run, so a delegate that starts a new animation is not
    // overwritten or stopped by this one.
    auto finished = std::move(m_animation);
    finished->timer->invalidate();
    update(scale, offset);
    if (finished->kind == AnimationKind::Decelerate)
        m_decelerating = false;
    auto delegate = this->delegate();
    if (!delegate)
        return;
    switch (finished->kind) {
    case AnimationKind::Scroll:
        delegate->scrollViewDidEndScrollingAnimation(*this);
        break;
    case AnimationKind::Zoom: {
        auto view = zoomingView();
        // Reports the scale that update has just applied.
        delegate->scrollViewDidEndZooming(*this, view.get(), m_zoomScale);
        break;
    }
    case AnimationKind::Decelerate:
        delegate->scrollViewDidEndDecelerating(*this);
        break;
    }
}

// --- Dragging

bool ScrollView::panShouldBegin(PanGestureRecognizer& pan)
{
    if (!m_scrollEnabled)
        return false;
    Point translation = pan.translationInView(this);
    // The larger component of the translation decides the axis, with ties going horizontal: a
    // translation of (8, −6) is horizontal.
    bool horizontal = std::abs(translation.x) >= std::abs(translation.y);
    if (!(horizontal ? canScrollHorizontally() : canScrollVertically()))
        return false;
    // At its edge in the drag's direction, the drag goes to an enclosing scroll view that
    // can move that way: a zoomed page at its edge lets the pager turn it.
    double toward = horizontal ? -translation.x : -translation.y;
    return !(isAtEdge(horizontal, toward) && enclosingScrollViewTakes(horizontal));
}

bool ScrollView::isAtEdge(bool horizontal, double toward) const
{
    // A fraction of a point off the edge counts as at it: zooming leaves such remainders.
    constexpr double tolerance = 0.5;
    double offset = horizontal ? contentOffset().x : contentOffset().y;
    double maximum = horizontal ? maximumContentOffset().x : maximumContentOffset().y;
    // With a maximum of 600, an offset of 599.6 counts as at the edge.
    if (toward > 0)
        return offset >= maximum - tolerance;
    if (toward < 0)
        return offset <= tolerance;
    // Without a direction, the view is never at an edge.
    return false;
}

bool ScrollView::enclosingScrollViewTakes(bool horizontal) const
{
    // Any enabled ancestor scroll view that can scroll on this axis counts, not just the nearest
    // one.
    for (auto ancestor = superview(); ancestor; ancestor = ancestor->superview()) {
        auto* scrollView = dynamic_cast<ScrollView*>(ancestor.get());
        if (scrollView && scrollView->isScrollEnabled() && scrollView->m_pan->isEnabled()
            && (horizontal ? scrollView->canScrollHorizontally() : scrollView->canScrollVertically()))
            return true;
    }
    return false;
}

void ScrollView::panChanged(PanGestureRecognizer& pan)
{
    Point translation = pan.translationInView(this);
    if (pan.state() == GestureRecognizerState::Began) {
        // Catches the content mid-flight: a running animation, such as a deceleration, stops where
        // it is.
        stopAnimation();
        m_dragging = true;
        m_dragStartOffset = contentOffset();
        m_dragNeedsRebase = false;
        if (auto delegate = this->delegate())
            delegate->scrollViewWillBeginDragging(*this);
    }
    // While pinching, the pinch moves the content.
    if (m_zooming || !m_dragging)
        return;
    if (m_dragNeedsRebase) {
        // Chosen so that the usual start − translation gives the current offset, so the drag
        // continues from wherever the pinch left the content.
        m_dragStartOffset = { contentOffset().x + translation.x, contentOffset().y + translation.y };
        m_dragNeedsRebase = false;
    }
    Point maximum = maximumContentOffset();
    Point offset = contentOffset();
    // Axes that cannot scroll keep their offset.
    if (canScrollHorizontally())
        offset.x = rubberBand(m_dragStartOffset.x - translation.x, maximum.x, m_bounces);
    if (canScrollVertically())
        offset.y = rubberBand(m_dragStartOffset.y - translation.y, maximum.y, m_bounces);
    update(std::nullopt, offset);
}

// A page is the size of the bounds. Each axis goes to the nearest page. A fling faster than
// pagingVelocityThreshold goes instead to the next page in the fling's direction, but never more
// than one page from the page where the drag began.
Point ScrollView::pagingTarget(Point velocity) const
{
    Size page = bounds().size();
    Point offset = contentOffset();
    Point maximum = maximumContentOffset();
    auto axis = [](double offset, double start, double pageLength, double maximum, double fingerVelocity) {
        // A page of no size only clamps the offset.
        if (!(pageLength > 0))
            return std::clamp(offset, 0.0, maximum);
        double position = offset / pageLength;
        double index = std::round(position);
        // The finger moving toward the start shows the next pages.
        if (fingerVelocity < -pagingVelocityThreshold)
            index = std::floor(position) + 1;
        else if (fingerVelocity > pagingVelocityThreshold)
            index = std::ceil(position) - 1;
        double startIndex = std::round(start / pageLength);
        // For example, with pages of 300, an offset of 420 and a start of 300, a fast fling toward
        // the start gives floor(1.4) + 1 = 2, which is within one page of page 1, so the offset
        // becomes 600. Without the fling, round(1.4) gives 300.
        index = std::clamp(index, startIndex - 1, startIndex + 1);
        // The last page may be partial; the min below then lands it exactly on the maximum offset.
        double lastIndex = std::ceil(maximum / pageLength);
        index = std::clamp(index, 0.0, lastIndex);
        return std::min(index * pageLength, maximum);
    };
    Point target = offset;
    if (canScrollHorizontally())
        target.x = axis(offset.x, m_dragStartOffset.x, page.width, maximum.x, velocity.x);
    if (canScrollVertically())
        target.y = axis(offset.y, m_dragStartOffset.y, page.height, maximum.y, velocity.y);
    return target;
}

void ScrollView::panEnded(PanGestureRecognizer& pan)
{
    if (!m_dragging)
        return;
    m_dragging = false;
    // A cancelled drag has no fling, so paging just picks the nearest page.
    Point velocity = pan.state() == GestureRecognizerState::Cancelled ? Point {} : pan.velocityInView(this);
    // Without paging there is no momentum: the content only comes back from a rubber-banded
    // overshoot.
    Point target = m_pagingEnabled ? pagingTarget(velocity) : clampedOffset(contentOffset(), m_contentSize);
    // No deceleration while a pinch holds the content.
    bool moves = target != contentOffset() && !m_zooming;
    if (auto delegate = this->delegate())
        delegate->scrollViewDidEndDragging(*this, moves);
    // A running animation is not replaced.
    if (moves && !m_animation)
        startAnimation(AnimationKind::Decelerate, target, std::nullopt);
}

// --- Pinching

bool ScrollView::pinchShouldBegin() { return zoomingView() && m_minimumZoomScale < m_maximumZoomScale; }

void ScrollView::pinchChanged(PinchGestureRecognizer& pinch)
{
    auto view = zoomingView();
    if (!view)
        return;
    // This is in bounds coordinates, which include the offset; subtracting the offset gives the
    // place within the visible area.
    Point location = pinch.locationInView(this);
    Point offset = contentOffset();
    // The pinch centre relative to the visible area: where the anchor must end up.
    Point inViewport { location.x - offset.x, location.y - offset.y };
    if (pinch.state() == GestureRecognizerState::Began) {
        stopAnimation();
        m_zooming = true;
        m_pinchStartScale = m_zoomScale;
        // The content point under the fingers, in the zooming view's coordinates; it stays the
        // same for the whole pinch.
        m_pinchAnchor = view->convertPointFrom(location, this);
        if (auto delegate = this->delegate())
            delegate->scrollViewWillBeginZooming(*this, view.get());
    }
    if (!m_zooming)
        return;
    // Relative to the scale when the pinch began: starting at 2, a pinch of 1.5 gives 3.
    double scale = m_pinchStartScale * pinch.scale();
    if (!std::isfinite(scale) || !(scale > 0))
        return;
    double minimum = m_minimumZoomScale;
    double maximum = std::max(m_minimumZoomScale, m_maximumZoomScale);
    if (!m_bouncesZoom)
        scale = std::clamp(scale, minimum, maximum);
    else if (scale > maximum)
        scale = maximum * std::sqrt(scale / maximum);
    else if (scale < minimum)
        scale = minimum * std::sqrt(scale / minimum);
    Point boundsOrigin = view->bounds().origin();
    Point anchorInContent { (m_pinchAnchor.x - boundsOrigin.x) * scale, (m_pinchAnchor.y - boundsOrigin.y) * scale };
    Size contentSize { view->bounds().width * scale, view->bounds().height * scale };
    // Puts the anchor, at the new scale, under the fingers' current place in the visible area, as
    // far as the edges allow.
    Point target = clampedOffset({ anchorInContent.x - inViewport.x, anchorInContent.y - inViewport.y }, contentSize);
    // Kept for pinchEnded, which settles around this place.
    m_pinchViewportPoint = inViewport;
    update(scale, target);
}

void ScrollView::pinchEnded(PinchGestureRecognizer&)
{
    if (!m_zooming)
        return;
    m_zooming = false;
    // The next drag move restarts from wherever the pinch left the content.
    m_dragNeedsRebase = true;
    auto view = zoomingView();
    double maximum = std::max(m_minimumZoomScale, m_maximumZoomScale);
    // A bounced zoom animates back within the limits. The zoom animation's end then tells the
    // delegate, in place of the call below.
    if (view && (m_zoomScale < m_minimumZoomScale || m_zoomScale > maximum)) {
        // Back within the limits, around where the fingers left.
        double scale = std::clamp(m_zoomScale, m_minimumZoomScale, maximum);
        Point boundsOrigin = view->bounds().origin();
        Point anchorInContent { (m_pinchAnchor.x - boundsOrigin.x) * scale, (m_pinchAnchor.y - boundsOrigin.y) * scale };
        Size contentSize { view->bounds().width * scale, view->bounds().height * scale };
        Point offset = clampedOffset({ anchorInContent.x - m_pinchViewportPoint.x, anchorInContent.y - m_pinchViewportPoint.y }, contentSize);
        startAnimation(AnimationKind::Zoom, offset, scale);
        return;
    }
    if (auto delegate = this->delegate())
        delegate->scrollViewDidEndZooming(*this, view.get(), m_zoomScale);
}

}
