#pragma once

// The base of the view tree. Views are owned through std::shared_ptr: a superview holds its
// subviews strongly and each subview knows its superview weakly. Views live on the main
// thread; nothing here is thread-safe.
//
// Coordinates: a view's frame is in its superview's bounds coordinates; its own bounds
// coordinates put the bounds origin at the top-left corner (the origin is the scroll
// position of the content). A view's transform applies about its centre: the frame is the
// bounding box of the transformed bounds, and conversions, hit testing and drawing map
// through it.
//
// A view that is some controller's view knows that controller (weakly): the controller
// is the view's next responder, gets layout hooks around layoutSubviews(), and appears
// and disappears as the view enters and leaves a visible window.

#include "platform/graphics/AffineTransform.h"
#include "platform/graphics/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Responder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

typedef struct _cairo cairo_t;

namespace platform::ui {

// Views paint in the graphics layer's colours.
using graphics::Color;

class DimensionAnchor;
class GestureRecognizer;
class LayoutConstraint;
class LayoutEngine;
class ViewController;
class Window;
class XAxisAnchor;
class YAxisAnchor;

// How a view follows its superview's size changes; flexible parts share the change in
// proportion to their current lengths.
enum class Autoresizing : unsigned {
    None = 0,
    FlexibleLeftMargin = 1 << 0,
    FlexibleWidth = 1 << 1,
    FlexibleRightMargin = 1 << 2,
    FlexibleTopMargin = 1 << 3,
    FlexibleHeight = 1 << 4,
    FlexibleBottomMargin = 1 << 5,
    FlexibleSize = FlexibleWidth | FlexibleHeight,
};
constexpr Autoresizing operator|(Autoresizing a, Autoresizing b) { return Autoresizing(unsigned(a) | unsigned(b)); }
constexpr bool hasFlag(Autoresizing mask, Autoresizing flag) { return (unsigned(mask) & unsigned(flag)) == unsigned(flag); }

class View : public Responder, public std::enable_shared_from_this<View> {
public:
    View() = default;
    explicit View(Rect frame) : m_frame(frame) { }
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // The frame is in the superview's coordinates; the bounds are the view's own, with the
    // origin as the scroll position of its content and the same size as the frame.
    Rect frame() const { return m_transform.isIdentity() ? m_frame : transformedFrame(); }
    // On a transformed view, sets the centre and the bounds size whose transformed box is
    // the rectangle (exact for scales; the transform stays).
    void setFrame(Rect);
    Rect bounds() const { return { m_boundsOrigin, m_frame.size() }; }
    // Keeps the frame's centre, as a change of bounds size does on the platform.
    void setBounds(Rect);
    Point center() const { return m_frame.center(); }
    void setCenter(Point);
    // Applied about the centre; the bounds and the centre stay, the frame follows.
    const graphics::AffineTransform& transform() const { return m_transform; }
    void setTransform(const graphics::AffineTransform&);

    std::shared_ptr<View> superview() const { return m_superview.lock(); }
    const std::vector<std::shared_ptr<View>>& subviews() const { return m_subviews; }
    // Adds in front of the other subviews, taking the view from its old superview first.
    // Adding the view itself or one of its ancestors is refused.
    void addSubview(std::shared_ptr<View>);
    // Index 0 is the back; an index past the end adds in front.
    void insertSubview(std::shared_ptr<View>, size_t index);
    // Refused (with a warning) when `sibling` is not a subview of this view.
    void insertSubviewBelow(std::shared_ptr<View>, const View& sibling);
    void insertSubviewAbove(std::shared_ptr<View>, const View& sibling);
    void bringSubviewToFront(const View&);
    void sendSubviewToBack(const View&);
    void removeFromSuperview();
    bool isDescendantOf(const View&) const;
    // This view or the first descendant, depth first, with the tag.
    std::shared_ptr<View> viewWithTag(int64_t);
    // The window at the root of this view's tree, if the root is one.
    std::shared_ptr<Window> window() const;
    // The controller whose view this is.
    std::shared_ptr<ViewController> viewController() const { return m_viewController.lock(); }

    const std::optional<Color>& backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(std::optional<Color> color) { m_backgroundColor = color; }
    bool isHidden() const { return m_hidden; }
    virtual void setHidden(bool hidden) { m_hidden = hidden; }
    // 0...1; the view and its subviews are composited as a group at this opacity.
    double alpha() const { return m_alpha; }
    void setAlpha(double);
    double borderWidth() const { return m_borderWidth; }
    void setBorderWidth(double);
    Color borderColor() const { return m_borderColor; }
    void setBorderColor(Color color) { m_borderColor = color; }
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double);
    bool clipsToBounds() const { return m_clipsToBounds; }
    void setClipsToBounds(bool clips) { m_clipsToBounds = clips; }
    bool isUserInteractionEnabled() const { return m_userInteractionEnabled; }
    void setUserInteractionEnabled(bool enabled) { m_userInteractionEnabled = enabled; }
    int64_t tag() const { return m_tag; }
    void setTag(int64_t tag) { m_tag = tag; }
    Autoresizing autoresizingMask() const { return m_autoresizingMask; }
    void setAutoresizingMask(Autoresizing mask) { m_autoresizingMask = mask; }
    bool autoresizesSubviews() const { return m_autoresizesSubviews; }
    void setAutoresizesSubviews(bool on) { m_autoresizesSubviews = on; }

    // Layout is lazy: setNeedsLayout marks the view, layoutIfNeeded lays out every marked
    // view of the subtree, parents before children.
    void setNeedsLayout() { m_needsLayout = true; }
    bool needsLayout() const { return m_needsLayout; }
    void layoutIfNeeded();

    // Constraints (LayoutConstraint.h). A view placed by constraints turns its autoresizing
    // translation off; the constraints then set its bounds size and centre at layout.
    bool translatesAutoresizingMaskIntoConstraints() const { return m_translatesAutoresizingMaskIntoConstraints; }
    void setTranslatesAutoresizingMaskIntoConstraints(bool);
    XAxisAnchor leftAnchor();
    XAxisAnchor rightAnchor();
    XAxisAnchor leadingAnchor();
    XAxisAnchor trailingAnchor();
    XAxisAnchor centerXAnchor();
    YAxisAnchor topAnchor();
    YAxisAnchor bottomAnchor();
    YAxisAnchor centerYAnchor();
    DimensionAnchor widthAnchor();
    DimensionAnchor heightAnchor();
    // The active constraints whose views have this view as nearest common ancestor.
    const std::vector<std::shared_ptr<LayoutConstraint>>& constraints() const { return m_constraints; }
    static constexpr double kNoIntrinsicMetric = -1;
    // The size the content wants; a side without one is kNoIntrinsicMetric.
    virtual Size intrinsicContentSize() const { return { kNoIntrinsicMetric, kNoIntrinsicMetric }; }
    void invalidateIntrinsicContentSize();

    // Between this view's bounds coordinates and another view's; a null view stands for
    // this view's window (the root of its tree). Views of different trees meet in screen
    // coordinates, where each root's frame places it.
    Point convertPointTo(Point, const View* to) const;
    Point convertPointFrom(Point, const View* from) const;
    Rect convertRectTo(Rect, const View* to) const;
    Rect convertRectFrom(Rect, const View* from) const;

    // The deepest view of the subtree that contains the point (in this view's bounds
    // coordinates) and takes touches, front-most subviews first. Hidden views, views
    // with alpha below 0.01 and views with interaction disabled are skipped with their
    // subtrees, as are points outside pointInside().
    virtual std::shared_ptr<View> hitTest(Point);
    virtual bool pointInside(Point point) const { return bounds().contains(point); }

    // Recognisers see the touches of this view and its descendants before the views do.
    const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return m_gestureRecognizers; }
    void addGestureRecognizer(std::shared_ptr<GestureRecognizer>);
    void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>&);

    // The view's controller if it has one, else its superview.
    Responder* nextResponder() const override;

    // Custom content, drawn over the background and under the subviews. The context's user
    // space is this view's bounds coordinates (in points; the device scale is already in
    // the transformation) and is clipped to the view. `bounds` is the area to paint.
    virtual void draw(cairo_t*, Rect /*bounds*/) { }

protected:
    virtual void layoutSubviews() { }
    // A scrolling container: its edges, constrained against its descendants, bound its
    // content rather than its frame, and layout reports the content's size.
    virtual bool edgesBoundContent() const { return false; }
    virtual void didResolveContentSize(Size) { }
    virtual void didAddSubview(View&) { }
    virtual void willRemoveSubview(View&) { }
    virtual void didMoveToSuperview() { }
    // Called on every view of a subtree that changes windows (null: leaves any window).
    virtual void willMoveToWindow(Window*) { }
    virtual void didMoveToWindow() { }
    // After the bounds size changed (frame, bounds or autoresizing).
    virtual void didChangeSize(Size /*oldSize*/) { }

private:
    friend class LayoutConstraint;
    friend class LayoutEngine;
    friend class ViewController;

    void resizeSubviews(Size oldSize);
    void resizeWithOldSuperviewSize(Size oldSize, Size newSize);
    bool canAdopt(const View&) const;
    const View* root() const;
    // The frame before the transform: the centre and the bounds size.
    void setUntransformedFrame(Rect);
    Rect transformedFrame() const;
    // One step between this view's bounds coordinates and its superview's (or, for a
    // root, the screen's).
    Point toSuperview(Point) const;
    Point fromSuperview(Point) const;
    // False for a transform that flattens the view (it can be neither hit nor drawn).
    bool hasInvertibleTransform() const;
    // To and from the coordinates of the tree's root (its bounds coordinates).
    Point toRoot(Point) const;
    Point fromRoot(Point) const;
    void notifyWillMoveToWindow(Window*);
    void notifyDidMoveToWindow();
    // Takes `view` from its superview without window notifications: it is moving.
    static void detach(View&);
    std::optional<size_t> indexOf(const View&) const;
    void insertNextTo(std::shared_ptr<View>, const View& sibling, size_t offset);

    // Untransformed: its centre is the view's centre and its size the bounds size.
    Rect m_frame;
    Point m_boundsOrigin;
    graphics::AffineTransform m_transform;
    std::weak_ptr<View> m_superview;
    std::vector<std::shared_ptr<View>> m_subviews;
    std::weak_ptr<ViewController> m_viewController;
    std::vector<std::shared_ptr<GestureRecognizer>> m_gestureRecognizers;
    std::vector<std::shared_ptr<LayoutConstraint>> m_constraints;
    bool m_translatesAutoresizingMaskIntoConstraints { true };
    std::optional<Color> m_backgroundColor;
    bool m_hidden { false };
    double m_alpha { 1 };
    double m_borderWidth { 0 };
    Color m_borderColor { Color::black() };
    double m_cornerRadius { 0 };
    bool m_clipsToBounds { false };
    bool m_userInteractionEnabled { true };
    int64_t m_tag { 0 };
    Autoresizing m_autoresizingMask { Autoresizing::None };
    bool m_autoresizesSubviews { true };
    bool m_needsLayout { true };
};

}
