/*
 * Checks and keeps layout constraints, and solves them into view frames. create and the anchors
 * check a constraint before it exists. setActive stores it, by shared pointer, on the nearest
 * common ancestor of its views (its holder) and marks layout as needed.
 * LayoutEngine::layOutSubviews runs one Solve for a view. It gathers the constraints held in that
 * subtree, plus the ancestors' constraints that reach into it, and turns each into a linear row
 * over per-view frame and content-size variables. It adds intrinsic-size preferences, solves each
 * independent group by priority rank, logs broken required constraints once each, and sets the
 * frames parents first.
 */
#include "platform/ui/LayoutConstraint.h"

#include "platform/core/Log.h"
#include "platform/ui/ImageView.h"
#include "platform/core/ThreadCheck.h"
#include "platform/ui/View.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <map>
#include <optional>
#include <typeinfo>
#include <utility>

namespace platform::ui {

namespace {

// Each activation takes the next value, so the first gets 1. Intrinsic-size rows use 0, and a
// reactivated constraint gets a new, later number.
uint64_t s_activationCounter = 0;

// Violations below this (in points) are rounding, not conflict.
constexpr double kViolationTolerance = 1e-6;
// Far beyond any screen; larger numbers only overflow the solver.
constexpr double kMaximumMagnitude = 1e7;

void logLayout(core::LogLevel level, const std::string& message) { core::writeLog(level, "Layout: " + message); }

bool isDimension(LayoutAttribute attribute) { return attribute == LayoutAttribute::Width || attribute == LayoutAttribute::Height; }

bool isHorizontal(LayoutAttribute attribute)
{
    switch (attribute) {
    case LayoutAttribute::Left:
    case LayoutAttribute::Right:
    case LayoutAttribute::Leading:
    case LayoutAttribute::Trailing:
    case LayoutAttribute::Width:
    case LayoutAttribute::CenterX:
        return true;
    default:
        return false;
    }
}

// True for left, right, top, bottom, leading and trailing.
bool isEdge(LayoutAttribute attribute) { return !isDimension(attribute) && attribute != LayoutAttribute::CenterX && attribute != LayoutAttribute::CenterY; }

const char* attributeName(LayoutAttribute attribute)
{
    switch (attribute) {
    case LayoutAttribute::Left:
        return "left";
    case LayoutAttribute::Right:
        return "right";
    case LayoutAttribute::Top:
        return "top";
    case LayoutAttribute::Bottom:
        return "bottom";
    case LayoutAttribute::Leading:
        return "leading";
    case LayoutAttribute::Trailing:
        return "trailing";
    case LayoutAttribute::Width:
        return "width";
    case LayoutAttribute::Height:
        return "height";
    case LayoutAttribute::CenterX:
        return "centerX";
    case LayoutAttribute::CenterY:
        return "centerY";
    case LayoutAttribute::NotAnAttribute:
        break;
    }
    return "none";
}

// Gives the unqualified class name, then the address in parentheses, then "#" and the tag when the
// tag is nonzero. It falls back to the mangled name when demangling fails, and gives "(gone)" for
// a null view.
std::string viewName(const View* view)
{
    if (!view)
        return "(gone)";
    const char* mangled = typeid(*view).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    if (auto colons = name.rfind("::"); colons != std::string::npos)
        name = name.substr(colons + 2);
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(view));
    name += std::string("(") + address + ")";
    if (view->tag())
        name += "#" + std::to_string(view->tag());
    return name;
}

// %g keeps log text short: 0.5 prints as 0.5 and kMaximumMagnitude as 1e+07.
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Walks up from `a` and returns the first view that is `b` or an ancestor of `b`. Without `b`, `a`
// itself holds the constraint. Views in separate trees give null.
std::shared_ptr<View> nearestCommonAncestor(const std::shared_ptr<View>& a, const std::shared_ptr<View>& b)
{
    if (!b)
        return a;
    for (auto candidate = a; candidate; candidate = candidate->superview()) {
        if (candidate == b || b->isDescendantOf(*candidate))
            return candidate;
    }
    return nullptr;
}

bool inSubtree(const View* view, const View& root) { return view && (view == &root || view->isDescendantOf(root)); }

// NaN and magnitudes of 1e6 or more pass through unchanged, because the negated test is true for
// them. A value within 1e-6 of a whole number snaps to it, so 99.9999999 becomes 100. Anything
// else keeps nine decimal places, which drops solver noise.
double clean(double value)
{
    if (!(std::abs(value) < 1e6))
        return value;
    double rounded = std::round(value);
    if (std::abs(value - rounded) < 1e-6)
        return rounded;
    return std::round(value * 1e9) / 1e9;
}

}

// MARK: LayoutConstraint

LayoutConstraint::LayoutConstraint(std::shared_ptr<View> first, LayoutAttribute firstAttribute, LayoutRelation relation,
    std::shared_ptr<View> second, LayoutAttribute secondAttribute, double multiplier, double constant)
    : m_first(first)
    , m_firstAttribute(firstAttribute)
    , m_relation(relation)
    , m_second(second)
    , m_secondAttribute(secondAttribute)
    , m_multiplier(multiplier)
    , m_constant(constant)
{
}

// Logs and returns null at the first rule broken. Only a width or height may equal a constant
// alone. A dimension only relates to a dimension, and a position only to a position on the same
// axis: top against a constant, width against left, and left against top are each refused.
std::shared_ptr<LayoutConstraint> LayoutConstraint::create(std::shared_ptr<View> first, LayoutAttribute firstAttribute,
    LayoutRelation relation, std::shared_ptr<View> second, LayoutAttribute secondAttribute, double multiplier, double constant)
{
    auto refuse = [](const std::string& why) -> std::shared_ptr<LayoutConstraint> {
        logLayout(core::LogLevel::Error, "Refusing a constraint: " + why);
        return nullptr;
    };
    if (!first || firstAttribute == LayoutAttribute::NotAnAttribute)
        return refuse("it has no first view or attribute.");
    // Written as negated `<=` tests so that NaN fails as well as values that are too large.
    if (!(std::abs(multiplier) <= kMaximumMagnitude) || !(std::abs(constant) <= kMaximumMagnitude))
        return refuse("its multiplier and constant must be numbers between -" + number(kMaximumMagnitude) + " and " + number(kMaximumMagnitude) + ".");
    // Either the second view or the second attribute counts as having a second item; the next
    // check then demands both.
    bool hasSecond = second || secondAttribute != LayoutAttribute::NotAnAttribute;
    if (hasSecond && (!second || secondAttribute == LayoutAttribute::NotAnAttribute))
        return refuse("its second view and attribute must be given together.");
    if (!hasSecond && !isDimension(firstAttribute))
        return refuse(std::string("a ") + attributeName(firstAttribute) + " position cannot equal a constant alone.");
    if (hasSecond && isDimension(firstAttribute) != isDimension(secondAttribute))
        return refuse(std::string("a ") + attributeName(firstAttribute) + " cannot relate to a " + attributeName(secondAttribute) + ".");
    if (hasSecond && !isDimension(firstAttribute) && isHorizontal(firstAttribute) != isHorizontal(secondAttribute))
        return refuse(std::string("a ") + attributeName(firstAttribute) + " position cannot relate to a " + attributeName(secondAttribute) + " position.");
    return std::make_shared<LayoutConstraint>(std::move(first), firstAttribute, relation, std::move(second), secondAttribute, multiplier, constant);
}

// Uses the same bound as create. Only an active constraint has a holder whose layout needs
// marking.
void LayoutConstraint::setConstant(double constant)
{
    if (!(std::abs(constant) <= kMaximumMagnitude)) {
        logLayout(core::LogLevel::Error, "Refusing the constant " + number(constant) + " for " + description() + ".");
        return;
    }
    if (constant == m_constant)
        return;
    m_constant = constant;
    if (m_active)
        markNeedsLayout();
}

// NaN is ignored. Anything else is clamped into [1, kLayoutPriorityRequired], so 0 becomes 1.
void LayoutConstraint::setPriority(double priority)
{
    if (std::isnan(priority))
        return;
    priority = std::clamp(priority, 1.0, kLayoutPriorityRequired);
    if (priority == m_priority)
        return;
    m_priority = priority;
    if (m_active)
        markNeedsLayout();
}

// Does nothing when there is no holder, as for an inactive constraint. When the holder is one of
// the constrained views, as with a width held on that view, its frame is a variable only in its
// superview's solve.
void LayoutConstraint::markNeedsLayout() const
{
    auto holder = m_holder.lock();
    if (!holder)
        return;
    holder->setNeedsLayout();
    // A holder that is one of the views is placed by its own superview's layout.
    bool holderIsItem = holder == m_first.lock() || holder == m_second.lock();
    if (auto parent = holder->superview(); parent && holderIsItem)
        parent->setNeedsLayout();
}

// Deactivating marks layout before dropping m_holder, because markNeedsLayout finds the views to
// mark through m_holder. Erasing the holder's entry drops the holder's shared ownership.
void LayoutConstraint::setActive(bool active)
{
    NV_ASSERT_MAIN_THREAD();
    if (active == m_active)
        return;
    if (!active) {
        markNeedsLayout();
        if (auto holder = m_holder.lock())
            std::erase_if(holder->m_constraints, [this](auto& held) { return held.get() == this; });
        m_holder.reset();
        m_active = false;
        return;
    }
    // Empty unless a shared_ptr owns this constraint, which is why only create and the anchors
    // make usable constraints.
    auto self = weak_from_this().lock();
    if (!self) {
        logLayout(core::LogLevel::Error, "Unable to activate " + description() + ": a constraint must be made by LayoutConstraint::create or an anchor.");
        return;
    }
    auto first = firstItem();
    auto second = secondItem();
    // A second attribute without a live second view means that view has been destroyed since the
    // constraint was made.
    if (!first || (m_secondAttribute != LayoutAttribute::NotAnAttribute && !second)) {
        logLayout(core::LogLevel::Error, "Unable to activate " + description() + ": one of its views is gone.");
        return;
    }
    auto holder = nearestCommonAncestor(first, second);
    if (!holder) {
        logLayout(core::LogLevel::Error, "Unable to activate " + description() + ": its views have no common ancestor.");
        return;
    }
    // The holder owns the constraint, and the constraint points back at it only weakly.
    holder->m_constraints.push_back(std::move(self));
    m_holder = holder;
    m_active = true;
    m_activationOrder = ++s_activationCounter;
    markNeedsLayout();
}

// Null entries are skipped, so a list that holds a refused create result can still be passed
// whole.
void LayoutConstraint::activate(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints)
{
    for (auto& constraint : constraints) {
        if (constraint)
            constraint->setActive(true);
    }
}

void LayoutConstraint::deactivate(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints)
{
    for (auto& constraint : constraints) {
        if (constraint)
            constraint->setActive(false);
    }
}

// Reads like "id: Label(address).width == 2 x View(address).width - 10 @250". The multiplier shows
// only when it is not 1, a negative constant shows as " - " with its magnitude, and the priority
// shows only below required.
std::string LayoutConstraint::description() const
{
    std::string text = m_identifier.empty() ? "" : m_identifier + ": ";
    text += viewName(firstItem().get()) + "." + attributeName(m_firstAttribute);
    switch (m_relation) {
    case LayoutRelation::Equal:
        text += " == ";
        break;
    case LayoutRelation::GreaterThanOrEqual:
        text += " >= ";
        break;
    case LayoutRelation::LessThanOrEqual:
        text += " <= ";
        break;
    }
    if (m_secondAttribute == LayoutAttribute::NotAnAttribute) {
        text += number(m_constant);
    } else {
        if (m_multiplier != 1)
            text += number(m_multiplier) + " x ";
        text += viewName(secondItem().get()) + "." + attributeName(m_secondAttribute);
        if (m_constant != 0)
            text += (m_constant < 0 ? " - " : " + ") + number(std::abs(m_constant));
    }
    if (m_priority < kLayoutPriorityRequired)
        text += " @" + number(m_priority);
    return text;
}

// MARK: Anchors

std::shared_ptr<LayoutConstraint> LayoutAnchor::make(LayoutRelation relation, const LayoutAnchor* other, double multiplier, double constant) const
{
    // A missing other anchor makes a constraint against the constant alone; create then refuses it
    // unless this anchor is a dimension.
    return LayoutConstraint::create(view(), m_attribute, relation, other ? other->view() : nullptr,
        other ? other->m_attribute : LayoutAttribute::NotAnAttribute, multiplier, constant);
}

// Anchors hold the view weakly, so a constraint made from them does not keep the view alive.
// weak_from_this needs the view to be owned by a shared_ptr.
XAxisAnchor View::leftAnchor() { return XAxisAnchor(weak_from_this(), LayoutAttribute::Left); }
XAxisAnchor View::rightAnchor() { return XAxisAnchor(weak_from_this(), LayoutAttribute::Right); }
XAxisAnchor View::leadingAnchor() { return XAxisAnchor(weak_from_this(), LayoutAttribute::Leading); }
XAxisAnchor View::trailingAnchor() { return XAxisAnchor(weak_from_this(), LayoutAttribute::Trailing); }
XAxisAnchor View::centerXAnchor() { return XAxisAnchor(weak_from_this(), LayoutAttribute::CenterX); }
YAxisAnchor View::topAnchor() { return YAxisAnchor(weak_from_this(), LayoutAttribute::Top); }
YAxisAnchor View::bottomAnchor() { return YAxisAnchor(weak_from_this(), LayoutAttribute::Bottom); }
YAxisAnchor View::centerYAnchor() { return YAxisAnchor(weak_from_this(), LayoutAttribute::CenterY); }
DimensionAnchor View::widthAnchor() { return DimensionAnchor(weak_from_this(), LayoutAttribute::Width); }
DimensionAnchor View::heightAnchor() { return DimensionAnchor(weak_from_this(), LayoutAttribute::Height); }

// Whether a view translates its autoresizing mask decides whether Solve treats its frame as a
// variable or a constant, so both layouts involved must run again.
void View::setTranslatesAutoresizingMaskIntoConstraints(bool translates)
{
    if (translates == m_translatesAutoresizingMaskIntoConstraints)
        return;
    m_translatesAutoresizingMaskIntoConstraints = translates;
    invalidateIntrinsicContentSize();
}

// The view's intrinsic-size rows join its superview's solve, where the view is a variable; the
// view itself is the root of its own solve, so both are marked.
void View::invalidateIntrinsicContentSize()
{
    setNeedsLayout();
    if (auto parent = superview())
        parent->setNeedsLayout();
}

// MARK: Solving

class LayoutEngine::Solve {
public:
    // Built fresh by each layOutSubviews call. Nothing here outlives one layout except the
    // constraints' m_reportedBroken flags.
    explicit Solve(View& root) : m_root(root) { }

    void run()
    {
        gather(m_root);
        // An ancestor may hold a constraint on a view below the root, for example pinning a
        // grandchild to the window. That constraint also moves variables here, so it joins this
        // solve.
        for (auto ancestor = m_root.superview(); ancestor; ancestor = ancestor->superview()) {
            for (auto& constraint : ancestor->m_constraints) {
                if (reachesIntoRoot(*constraint))
                    addConstraint(constraint);
            }
        }
        // Comes after the constraints because it only covers the views that the constraint rows
        // made into variables.
        addIntrinsicPreferences();
        if (m_rows.empty())
            return;

        // Views that no constraint links are solved apart: smaller programs, and a conflict
        // in one cell of a list cannot disturb another.
        LayoutSolver::Result all;
        // Starting from the current values means a variable that no row uses, such as an
        // unconstrained height, keeps its current value.
        all.values = m_current;
        all.violations.assign(m_rows.size(), 0);
        for (auto& rows : components()) {
            auto result = solve(rows, false);
            // The first solve puts all required rows at one rank. Only when one of them breaks
            // does a second solve rank them one by one, so that the one to yield is chosen by a
            // fixed order.
            if (result.converged && anyRequiredBroken(rows, result))
                result = solve(rows, true);
            if (!result.converged)
                logLayout(core::LogLevel::Warning, "Gave up solving the constraints of " + viewName(&m_root) + " after too many steps; the frames found so far are kept.");
            // Only this group's rows and variables are copied, so a later group cannot overwrite
            // an earlier one.
            for (size_t row : rows) {
                all.violations[row] = result.violations[row];
                for (auto& term : m_rows[row].expression.terms)
                    all.values[term.variable] = result.values[term.variable];
            }
        }
        reportBroken(all);
        apply(all);
    }

private:
    // Stands for the sum of the terms plus the constant. Each row requires this sum to be equal
    // to, at least or at most zero.
    struct Expression {
        std::vector<LayoutSolver::Term> terms;
        double constant { 0 };

        void add(const Expression& other, double factor)
        {
            for (auto& term : other.terms)
                terms.push_back({ term.variable, term.coefficient * factor });
            constant += other.constant * factor;
        }
        // Merges repeated variables; false when no variable is left.
        bool simplify()
        {
            std::map<size_t, double> merged;
            for (auto& term : terms)
                merged[term.variable] += term.coefficient;
            terms.clear();
            for (auto& [variable, coefficient] : merged) {
                if (coefficient != 0)
                    terms.push_back({ variable, coefficient });
            }
            return !terms.empty();
        }
    };
    // Indices into m_current. x and y are the frame origin in the superview's coordinates, and
    // width and height are the bounds size.
    struct Variables {
        size_t x;
        size_t y;
        size_t width;
        size_t height;
    };
    struct Row {
        Expression expression;
        LayoutRelation relation;
        double priority;
        uint64_t order;
        std::shared_ptr<LayoutConstraint> constraint; // null for intrinsic-size preferences
    };

    void gather(View& view)
    {
        for (auto& constraint : view.m_constraints)
            addConstraint(constraint);
        for (auto& subview : view.m_subviews)
            gather(*subview);
    }

    bool reachesIntoRoot(const LayoutConstraint& constraint) const
    {
        for (auto& item : { constraint.firstItem(), constraint.secondItem() }) {
            if (item && item->isDescendantOf(m_root))
                return true;
        }
        return false;
    }

    // The root's frame belongs to its own superview's solve, and a view that translates its
    // autoresizing mask keeps its current frame, so both act as constants here. So do views
    // outside the subtree.
    bool isVariable(const View& view) const
    {
        return &view != &m_root && !view.m_translatesAutoresizingMaskIntoConstraints && view.isDescendantOf(m_root);
    }

    size_t newVariable(double current)
    {
        m_current.push_back(current);
        return m_current.size() - 1;
    }

    // Made once per view, starting at the current frame: center (50, 40) and size 100x20 give x 0,
    // y 30, width 100 and height 20. m_variableViews keeps the view alive and records the order
    // that addIntrinsicPreferences and apply follow.
    const Variables& variablesOf(View& view)
    {
        auto it = m_variables.find(&view);
        if (it != m_variables.end())
            return it->second;
        Size size = view.bounds().size();
        Point center = view.center();
        Variables variables { newVariable(center.x - size.width / 2), newVariable(center.y - size.height / 2), newVariable(size.width), newVariable(size.height) };
        m_variableViews.push_back(view.shared_from_this());
        return m_variables.emplace(&view, variables).first->second;
    }

    Expression origin(View& view, bool horizontal)
    {
        if (isVariable(view))
            return { { { horizontal ? variablesOf(view).x : variablesOf(view).y, 1 } }, 0 };
        Size size = view.bounds().size();
        Point center = view.center();
        return { {}, horizontal ? center.x - size.width / 2 : center.y - size.height / 2 };
    }

    Expression length(View& view, bool horizontal)
    {
        if (isVariable(view))
            return { { { horizontal ? variablesOf(view).width : variablesOf(view).height, 1 } }, 0 };
        Size size = view.bounds().size();
        return { {}, horizontal ? size.width : size.height };
    }

    // Content width and height are variables of their own, apart from the frame, and only edges
    // bound to content use them. Their results go to didResolveContentSize.
    Expression contentLength(View& view, bool horizontal)
    {
        auto it = m_content.find(&view);
        if (it == m_content.end()) {
            // Starts at the frame's size: an open content size stays as large as the view.
            Size size = view.bounds().size();
            it = m_content.emplace(&view, std::pair { newVariable(size.width), newVariable(size.height) }).first;
            m_contentViews.push_back(view.shared_from_this());
        }
        return { { { horizontal ? it->second.first : it->second.second, 1 } }, 0 };
    }

    // The anchor in the holder's coordinates; none when the item is not under the holder.
    std::optional<Expression> anchor(View& item, LayoutAttribute attribute, View& holder, const View* other)
    {
        bool horizontal = isHorizontal(attribute);
        if (isDimension(attribute))
            return length(item, horizontal);
        Expression position;
        View* view = &item;
        while (view != &holder) {
            position.add(origin(*view, horizontal), 1);
            auto parent = view->superview();
            if (!parent)
                return std::nullopt;
            view = parent.get();
        }
        // Only when the holder itself is constrained against a view inside it, on an edge and with
        // edgesBoundContent set, do its right, trailing and bottom edges stand at its content
        // length rather than its frame length.
        bool toContent = &item == &holder && item.edgesBoundContent() && other && other->isDescendantOf(item) && isEdge(attribute);
        switch (attribute) {
        case LayoutAttribute::Right:
        case LayoutAttribute::Trailing:
        case LayoutAttribute::Bottom:
            position.add(toContent ? contentLength(item, horizontal) : length(item, horizontal), 1);
            break;
        case LayoutAttribute::CenterX:
        case LayoutAttribute::CenterY:
            position.add(length(item, horizontal), 0.5);
            break;
        default:
            break;
        }
        return position;
    }

    // Builds first - multiplier x second - constant, set against zero by the relation: a.width ==
    // 2 x b.width + 10 becomes wa - 2 wb - 10 == 0. Constraints whose views or holder are gone, or
    // whose items are not under the holder, are skipped without a log.
    void addConstraint(const std::shared_ptr<LayoutConstraint>& constraint)
    {
        auto first = constraint->firstItem();
        auto second = constraint->secondItem();
        auto holder = constraint->m_holder.lock();
        if (!first || !holder || (constraint->m_secondAttribute != LayoutAttribute::NotAnAttribute && !second))
            return;
        auto expression = anchor(*first, constraint->m_firstAttribute, *holder, second.get());
        if (!expression)
            return;
        if (second) {
            auto other = anchor(*second, constraint->m_secondAttribute, *holder, first.get());
            if (!other)
                return;
            expression->add(*other, -constraint->m_multiplier);
        }
        expression->constant -= constraint->m_constant;
        if (!expression->simplify())
            return;
        bool finite = std::isfinite(expression->constant);
        for (auto& term : expression->terms)
            finite = finite && std::isfinite(term.coefficient);
        if (!finite) {
            // std::exchange sets the flag and returns its old value, so each constraint logs this
            // once.
            if (!std::exchange(constraint->m_reportedBroken, true))
                logLayout(core::LogLevel::Warning, "Ignoring " + constraint->description() + ": its numbers are too large to solve.");
            return;
        }
        m_rows.push_back({ std::move(*expression), constraint->m_relation, constraint->m_priority, constraint->m_activationOrder, constraint });
    }

    // Each dimension gets a high-priority row, at least the intrinsic length, which resists
    // shrinking, and a low-priority row, at most that length, which resists growing. Negative, NaN
    // or infinite lengths add no rows.
    void addIntrinsicPreferences()
    {
        for (auto& view : m_variableViews) {
            Size intrinsic = view->intrinsicContentSize();
            auto& variables = variablesOf(*view);
            for (auto [length, variable] : { std::pair { intrinsic.width, variables.width }, std::pair { intrinsic.height, variables.height } }) {
                if (!(length >= 0) || !std::isfinite(length))
                    continue;
                Expression difference { { { variable, 1 } }, -length };
                m_rows.push_back({ difference, LayoutRelation::GreaterThanOrEqual, kLayoutPriorityDefaultHigh, 0, nullptr });
                m_rows.push_back({ difference, LayoutRelation::LessThanOrEqual, kLayoutPriorityDefaultLow, 0, nullptr });
            }
            auto* imageView = dynamic_cast<ImageView*>(view.get());
            // For a 200x100 image the row reads width - 2 x height == 0. The positive-size test
            // keeps the division away from zero.
            if (imageView && imageView->contentMode() == ContentMode::ScaleAspectFit && intrinsic.width > 0 && intrinsic.height > 0) {
                Expression ratio { { { variables.width, 1 }, { variables.height, -intrinsic.width / intrinsic.height } }, 0 };
                m_rows.push_back({ ratio, LayoutRelation::Equal, kLayoutPriorityImageAspectRatio, 0, nullptr });
            }
        }
    }

    // Intrinsic-size and aspect rows have no constraint, so they are never required, whatever
    // their priority.
    static bool isRequired(const Row& row) { return row.constraint && row.priority >= kLayoutPriorityRequired; }

    // Ranks: required rows first, then every lower priority from high to low. When required
    // rows must yield to each other each gets a rank of its own: equalities before
    // inequalities (a bound gives way before the structure does), earlier activated first.
    // Groups of rows that share variables.
    std::vector<std::vector<size_t>> components() const
    {
        std::vector<size_t> parent(m_current.size());
        for (size_t v = 0; v < parent.size(); ++v)
            parent[v] = v;
        auto find = [&](size_t v) {
            while (parent[v] != v)
                v = parent[v] = parent[parent[v]];
            return v;
        };
        for (auto& row : m_rows) {
            for (auto& term : row.expression.terms)
                parent[find(term.variable)] = find(row.expression.terms.front().variable);
        }
        std::map<size_t, std::vector<size_t>> groups;
        for (size_t i = 0; i < m_rows.size(); ++i)
            groups[find(m_rows[i].expression.terms.front().variable)].push_back(i);
        std::vector<std::vector<size_t>> result;
        for (auto& [root, rows] : groups)
            result.push_back(std::move(rows));
        return result;
    }

    // Solves the rows (indices into m_rows); the result is indexed like m_current and m_rows.
    // Ranks: required rows first, then every lower priority from high to low. When required
    // rows must yield to each other each gets a rank of its own: equalities before
    // inequalities (a bound gives way before the structure does), earlier activated first.
    LayoutSolver::Result solve(const std::vector<size_t>& rows, bool latestYield) const
    {
        std::vector<size_t> required;
        for (size_t i : rows) {
            if (isRequired(m_rows[i]))
                required.push_back(i);
        }
        // Equalities come before inequalities, then rows follow in activation order, so a required
        // row activated later gets a later rank than an earlier conflicting one.
        std::stable_sort(required.begin(), required.end(), [&](size_t a, size_t b) {
            bool aBound = m_rows[a].relation != LayoutRelation::Equal;
            bool bBound = m_rows[b].relation != LayoutRelation::Equal;
            return aBound != bBound ? !aBound : m_rows[a].order < m_rows[b].order;
        });
        std::map<size_t, size_t> rankOfRow;
        if (latestYield) {
            for (size_t i = 0; i < required.size(); ++i)
                rankOfRow[required[i]] = i;
        }
        size_t firstPreferenceRank = latestYield ? required.size() : 1;
        for (size_t i : rows) {
            if (!isRequired(m_rows[i]))
                rankOfRow[i] = firstPreferenceRank + size_t(std::llround((kLayoutPriorityRequired - m_rows[i].priority) * 1000));
        }

        LayoutSolver solver;
        // Maps global variable indices to the solver's own, numbered in the order the rows first
        // use them, and starts each at its current value.
        std::map<size_t, size_t> local;
        for (size_t i : rows) {
            for (auto& term : m_rows[i].expression.terms) {
                if (!local.contains(term.variable))
                    local.emplace(term.variable, solver.addVariable(m_current[term.variable]));
            }
        }
        for (size_t i : rows) {
            auto terms = m_rows[i].expression.terms;
            for (auto& term : terms)
                term.variable = local.at(term.variable);
            solver.addRow(std::move(terms), m_rows[i].expression.constant, m_rows[i].relation, rankOfRow[i]);
        }
        auto solved = solver.solve();

        // Values outside this group keep m_current, and violations of rows outside it stay 0.
        // solved.violations follows the order in which the rows were added, so position k belongs
        // to rows[k].
        LayoutSolver::Result result;
        result.converged = solved.converged;
        result.values = m_current;
        for (auto [global, index] : local)
            result.values[global] = solved.values[index];
        result.violations.assign(m_rows.size(), 0);
        for (size_t k = 0; k < rows.size(); ++k)
            result.violations[rows[k]] = solved.violations[k];
        return result;
    }

    bool anyRequiredBroken(const std::vector<size_t>& rows, const LayoutSolver::Result& result) const
    {
        for (size_t i : rows) {
            if (isRequired(m_rows[i]) && result.violations[i] > kViolationTolerance)
                return true;
        }
        return false;
    }

    // m_reportedBroken is set here and never cleared in this file, so a constraint that stays
    // broken is logged once.
    void reportBroken(const LayoutSolver::Result& result)
    {
        for (size_t i = 0; i < m_rows.size(); ++i) {
            auto& row = m_rows[i];
            if (!isRequired(row) || result.violations[i] <= kViolationTolerance || row.constraint->m_reportedBroken)
                continue;
            row.constraint->m_reportedBroken = true;
            logLayout(core::LogLevel::Warning, "Unable to simultaneously satisfy constraints; breaking " + row.constraint->description() + " (off by " + number(result.violations[i]) + ").");
        }
    }

    // Values are cleaned and non-finite ones skipped. Negative sizes clamp to 0, and the center is
    // worked out from the clamped size. Bounds and center are set only when they differ. Content
    // sizes go out only to views still under the root.
    void apply(const LayoutSolver::Result& result)
    {
        auto depth = [](const View& view) {
            size_t depth = 0;
            for (auto parent = view.superview(); parent; parent = parent->superview())
                ++depth;
            return depth;
        };
        // Parents first: a parent's new size autoresizes its children before they are set.
        auto views = m_variableViews;
        // The stable sort keeps views of equal depth in the order their variables were made.
        std::stable_sort(views.begin(), views.end(), [&](auto& a, auto& b) { return depth(*a) < depth(*b); });
        for (auto& view : views) {
            auto& variables = m_variables.at(view.get());
            double x = clean(result.values[variables.x]);
            double y = clean(result.values[variables.y]);
            double width = clean(result.values[variables.width]);
            double height = clean(result.values[variables.height]);
            if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height))
                continue; // absurd constants overflowed; keep the old frame
            Size size { std::max(0.0, width), std::max(0.0, height) };
            Point center { x + size.width / 2, y + size.height / 2 };
            Rect bounds = view->bounds();
            if (bounds.size() != size)
                view->setBounds(bounds.withSize(size));
            if (view->center() != center)
                view->setCenter(center);
        }
        for (auto& view : m_contentViews) {
            auto [width, height] = m_content.at(view.get());
            Size size { clean(result.values[width]), clean(result.values[height]) };
            if (inSubtree(view.get(), m_root) && std::isfinite(size.width) && std::isfinite(size.height))
                view->didResolveContentSize({ std::max(0.0, size.width), std::max(0.0, size.height) });
        }
    }

    View& m_root;
    std::vector<double> m_current;
    std::map<View*, Variables> m_variables;
    std::vector<std::shared_ptr<View>> m_variableViews;
    std::map<View*, std::pair<size_t, size_t>> m_content;
    std::vector<std::shared_ptr<View>> m_contentViews;
    std::vector<Row> m_rows;
};

// Each call is one complete solve of the constraints that reach this view's subtree.
void LayoutEngine::layOutSubviews(View& view)
{
    Solve(view).run();
}

// Deactivates only the constraints held by ancestors that name a view inside the leaving subtree,
// such as one pinning the view to its old superview. Constraints held within the subtree stay.
// Each list is copied first, because setActive(false) erases entries from it.
void LayoutEngine::viewWillLeaveSuperview(View& view)
{
    for (auto ancestor = view.superview(); ancestor; ancestor = ancestor->superview()) {
        auto held = ancestor->m_constraints;
        for (auto& constraint : held) {
            auto first = constraint->firstItem();
            auto second = constraint->secondItem();
            if (inSubtree(first.get(), view) || inSubtree(second.get(), view))
                constraint->setActive(false);
        }
    }
}

}
