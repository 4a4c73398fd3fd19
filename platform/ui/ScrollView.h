#pragma once

// A view that scrolls and zooms its content. The content offset is the bounds origin (the
// content point at the top-left corner); the content size limits dragging and paging.
//
// Zooming scales the delegate's view for zooming (asked at each zoom; it must be a
// descendant) with a scale transform, keeps that view's frame at the content's origin and
// makes the content size that frame's size. layoutSubviews re-applies this placement, so
// a layout that resizes or moves the zooming view keeps it zoomed in place.
//
// Touches: a pan drags the content (clamped to it, or pulled past the edges at half speed
// when bouncing, and brought back on release); with paging a release settles on the
// nearest page, or on the next one toward a quick swipe. The pan does not begin toward an
// axis this view cannot scroll (content not larger than the bounds, unless the axis
// always bounces), nor toward an edge the content is already at when an enclosing scroll
// view can move that way: both leave the drag to the enclosing one (a zoomed page at its
// edge hands a swipe to the pager). A drag that began keeps its view. A pinch zooms around
// its centre between the minimum and maximum zoom (past them while pinching when
// bouncesZoom, settling back on release).
//
// Animated changes and settling run on the process clock over `animationDuration`, one
// step per `animationFrameInterval`; each step tells the delegate. A new animation, a
// change without animation, or a drag or pinch that begins stops the running one where it
// is, without its completion call. A zoom's target scale is fixed when it starts: changing
// the limits later does not cut it short.
//
// The delegate hears of programmatic changes too: scrollViewDidScroll for every change of
// offset, scrollViewDidZoom for every change of zoom scale (values are set before either
// call). Every change schedules a display pass. Main thread only.

#include "platform/core/Clock.h"
#include "platform/ui/View.h"

#include <chrono>
#include <memory>
#include <optional>

namespace platform::core {
class Timer;
}

namespace platform::ui {

class PanGestureRecognizer;
class PinchGestureRecognizer;
class ScrollView;

// Every method is optional.
class ScrollViewDelegate {
public:
    virtual ~ScrollViewDelegate() = default;

    virtual void scrollViewDidScroll(ScrollView&) { }
    virtual void scrollViewDidZoom(ScrollView&) { }
    virtual void scrollViewWillBeginDragging(ScrollView&) { }
    virtual void scrollViewDidEndDragging(ScrollView&, bool /*willDecelerate*/) { }
    // After a release that moved on by itself (paging, settling back from past an edge).
    virtual void scrollViewDidEndDecelerating(ScrollView&) { }
    // After an animated setContentOffset.
    virtual void scrollViewDidEndScrollingAnimation(ScrollView&) { }
    virtual void scrollViewWillBeginZooming(ScrollView&, View* /*view*/) { }
    // After a pinch and after an animated setZoomScale or zoomToRect.
    virtual void scrollViewDidEndZooming(ScrollView&, View* /*view*/, double /*scale*/) { }
    virtual std::shared_ptr<View> viewForZoomingInScrollView(ScrollView&) { return nullptr; }
};

class ScrollView : public View {
public:
    static constexpr core::Duration animationDuration = std::chrono::milliseconds(300);
    static constexpr core::Duration animationFrameInterval = std::chrono::milliseconds(30);
    // A release faster than this (points per second) pages on in the swipe's direction.
    static constexpr double pagingVelocityThreshold = 300;

    ScrollView();
    explicit ScrollView(Rect frame);
    ~ScrollView() override;

    std::shared_ptr<ScrollViewDelegate> delegate() const { return m_delegate.lock(); }
    void setDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { m_delegate = std::move(delegate); }

    Point contentOffset() const { return bounds().origin(); }
    // Not clamped, as on the platform; the delegate hears of every step.
    void setContentOffset(Point, bool animated = false);
    Size contentSize() const { return m_contentSize; }
    void setContentSize(Size);
    // The largest offset that keeps the content filling the view (0 where it does not).
    Point maximumContentOffset() const;

    bool isScrollEnabled() const { return m_scrollEnabled; }
    void setScrollEnabled(bool);
    bool isPagingEnabled() const { return m_pagingEnabled; }
    void setPagingEnabled(bool enabled) { m_pagingEnabled = enabled; }
    bool bounces() const { return m_bounces; }
    void setBounces(bool bounces) { m_bounces = bounces; }
    bool bouncesZoom() const { return m_bouncesZoom; }
    void setBouncesZoom(bool bounces) { m_bouncesZoom = bounces; }
    bool alwaysBounceHorizontal() const { return m_alwaysBounceHorizontal; }
    void setAlwaysBounceHorizontal(bool on) { m_alwaysBounceHorizontal = on; }
    bool alwaysBounceVertical() const { return m_alwaysBounceVertical; }
    void setAlwaysBounceVertical(bool on) { m_alwaysBounceVertical = on; }
    // Kept for callers; no indicators are drawn.
    bool showsHorizontalScrollIndicator() const { return m_showsHorizontalScrollIndicator; }
    void setShowsHorizontalScrollIndicator(bool shows) { m_showsHorizontalScrollIndicator = shows; }
    bool showsVerticalScrollIndicator() const { return m_showsVerticalScrollIndicator; }
    void setShowsVerticalScrollIndicator(bool shows) { m_showsVerticalScrollIndicator = shows; }

    // The limits do not change the current scale; they bound the next zoom.
    double minimumZoomScale() const { return m_minimumZoomScale; }
    void setMinimumZoomScale(double);
    double maximumZoomScale() const { return m_maximumZoomScale; }
    void setMaximumZoomScale(double);
    double zoomScale() const { return m_zoomScale; }
    // Within the limits, around the middle of the visible area (as far as the content
    // edges allow). Nothing happens without a view for zooming.
    void setZoomScale(double, bool animated = false);
    // Zooms to the scale at which `rect` (in the zooming view's coordinates) fills the
    // view, the smaller of the width and height ratios, within the limits in force now,
    // and scrolls so that the rectangle is centred as far as the content edges allow.
    void zoomToRect(Rect, bool animated);

    // A pan is moving the content.
    bool isDragging() const { return m_dragging; }
    // Moving by itself after a release.
    bool isDecelerating() const { return m_decelerating; }
    // A pinch is zooming.
    bool isZooming() const { return m_zooming; }
    bool isAnimating() const;

    const std::shared_ptr<PanGestureRecognizer>& panGestureRecognizer() const { return m_pan; }
    const std::shared_ptr<PinchGestureRecognizer>& pinchGestureRecognizer() const { return m_pinch; }

    // Attaches the pan and pinch recognisers on the first hit test, as the constructor
    // cannot (subclasses overriding it call this one).
    std::shared_ptr<View> hitTest(Point) override;

protected:
    // Constraints between this view's edges and its descendants bound the content, whose
    // size the layout reports; a zooming view then scales it (layoutSubviews runs after).
    bool edgesBoundContent() const override { return true; }
    void didResolveContentSize(Size size) override { setContentSize(size); }
    void layoutSubviews() override;
    void didMoveToSuperview() override;
    void didMoveToWindow() override;

private:
    class Pan;
    class Pinch;
    struct Animation;
    enum class AnimationKind { Scroll, Zoom, Decelerate };

    void setUp();
    void attachRecognizers();
    std::shared_ptr<View> zoomingView();
    // Scales the zooming view and places it at the content origin; the content size follows.
    void applyZoom(View&, double scale);
    // Sets what is given, then tells the delegate what changed.
    void update(std::optional<double> scale, Point offset);
    Point clampedOffset(Point offset, Size contentSize) const;
    // The offset that centres `point` (content coordinates), within `contentSize`.
    Point offsetCentring(Point, Size contentSize) const;
    bool canScrollHorizontally() const;
    bool canScrollVertically() const;

    void startAnimation(AnimationKind, Point offset, std::optional<double> scale);
    void stepAnimation();
    void stopAnimation();

    bool panShouldBegin(PanGestureRecognizer&);
    // Whether the content offset is at its limit on the axis, in the direction of `toward`
    // (positive: toward larger offsets).
    bool isAtEdge(bool horizontal, double toward) const;
    bool enclosingScrollViewTakes(bool horizontal) const;
    void panChanged(PanGestureRecognizer&);
    void panEnded(PanGestureRecognizer&);
    Point pagingTarget(Point velocity) const;
    bool pinchShouldBegin();
    void pinchChanged(PinchGestureRecognizer&);
    void pinchEnded(PinchGestureRecognizer&);

    std::weak_ptr<ScrollViewDelegate> m_delegate;
    Size m_contentSize;
    bool m_scrollEnabled { true };
    bool m_pagingEnabled { false };
    bool m_bounces { true };
    bool m_bouncesZoom { true };
    bool m_alwaysBounceHorizontal { false };
    bool m_alwaysBounceVertical { false };
    bool m_showsHorizontalScrollIndicator { true };
    bool m_showsVerticalScrollIndicator { true };
    double m_minimumZoomScale { 1 };
    double m_maximumZoomScale { 1 };
    double m_zoomScale { 1 };

    std::shared_ptr<PanGestureRecognizer> m_pan;
    std::shared_ptr<PinchGestureRecognizer> m_pinch;
    std::unique_ptr<Animation> m_animation;

    bool m_dragging { false };
    bool m_decelerating { false };
    bool m_zooming { false };
    Point m_dragStartOffset;
    // The drag's start is taken again after a pinch moved the content under it.
    bool m_dragNeedsRebase { false };
    double m_pinchStartScale { 1 };
    // The zooming view's point under the pinch centre when the pinch began, and where the
    // centre was last within the visible area.
    Point m_pinchAnchor;
    Point m_pinchViewportPoint;
};

}
