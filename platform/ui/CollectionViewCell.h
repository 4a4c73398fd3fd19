#pragma once

// One item's view in a collection view. The cell holds a content view that fills it; the
// collection view makes cells through a registered factory and reuses those that scroll
// out of view for other items, calling prepareForReuse() first.
//
// Building a cell's views: the content view exists from construction, so a constructor may
// fill it. A cell that needs virtual dispatch while building, or that adds views to the
// cell itself (which needs the cell's shared owner, as every addSubview does), overrides
// setUpCell(): it runs once, right after construction, as soon as the cell is owned by a
// std::shared_ptr — through make(), the collection view's factory path, or at the latest
// when the cell first moves into a superview. The content view is the cell's first subview
// by then.

#include "platform/ui/View.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace platform::ui {

class CollectionView;

class CollectionViewCell : public View {
public:
    CollectionViewCell() : CollectionViewCell(Rect {}) { }
    explicit CollectionViewCell(Rect frame);

    // make_shared, then finishConstruction().
    template<typename T, typename... Args>
    static std::shared_ptr<T> make(Args&&... args)
    {
        static_assert(std::is_base_of_v<CollectionViewCell, T>);
        auto cell = std::make_shared<T>(std::forward<Args>(args)...);
        cell->finishConstruction();
        return cell;
    }

    // Set by the collection view when it dequeues the cell; empty for a cell made by hand.
    const std::string& reuseIdentifier() const { return m_reuseIdentifier; }
    const std::shared_ptr<View>& contentView() const { return m_contentView; }

    // Called before the collection view hands the cell out again for another item.
    virtual void prepareForReuse() { }

    // Attaches the content view and runs setUpCell(), once. Does nothing until the cell is
    // owned by a std::shared_ptr.
    void finishConstruction();
    bool isConstructionFinished() const { return m_constructionFinished; }

protected:
    // Builds the cell's views and constraints; see above.
    virtual void setUpCell() { }
    // Keeps the content view filling the cell; an override calls this first.
    void layoutSubviews() override;
    void didMoveToSuperview() override;

private:
    friend class CollectionView;

    std::shared_ptr<View> m_contentView;
    std::string m_reuseIdentifier;
    bool m_constructionFinished { false };
};

}
