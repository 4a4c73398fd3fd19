/*
 * Gives each cell a content view from construction and attaches it as subview 0 once the cell has
 * a shared owner, through make() or its first move into a superview. Layout then keeps the content
 * view matching the bounds.
 */
#include "platform/ui/CollectionViewCell.h"

namespace platform::ui {

CollectionViewCell::CollectionViewCell(Rect frame)
    : View(frame)
    , m_contentView(std::make_shared<View>(Rect { 0, 0, frame.width, frame.height }))
{
    m_contentView->setAutoresizingMask(Autoresizing::FlexibleSize);
}

void CollectionViewCell::finishConstruction()
{
    // The superview link of the content view needs this cell's shared owner.
    if (m_constructionFinished || weak_from_this().expired())
        return;
    m_constructionFinished = true;
    // The bounds may have changed since construction, when the content view's size was last
    // copied.
    m_contentView->setFrame({ 0, 0, bounds().width, bounds().height });
    insertSubview(m_contentView, 0);
    setUpCell();
}

void CollectionViewCell::layoutSubviews()
{
    View::layoutSubviews();
    if (m_contentView->superview().get() == this && m_contentView->translatesAutoresizingMaskIntoConstraints())
        m_contentView->setFrame({ 0, 0, bounds().width, bounds().height });
}

void CollectionViewCell::didMoveToSuperview()
{
    View::didMoveToSuperview();
    finishConstruction();
}

}
