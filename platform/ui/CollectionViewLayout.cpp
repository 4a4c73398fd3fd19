/*
 * Tracks whether the layout needs preparing and runs prepareLayout() once per request.
 * Invalidations made during preparation are ignored, so a subclass setting properties there does
 * not ask again.
 */
#include "platform/ui/CollectionViewLayout.h"

#include "platform/ui/CollectionView.h"

namespace platform::ui {

CollectionViewLayout::~CollectionViewLayout() = default;

void CollectionViewLayout::invalidateLayout()
{
    if (m_preparing)
        return;
    m_needsPrepare = true;
    if (m_collectionView)
        m_collectionView->setNeedsLayout();
}

void CollectionViewLayout::prepareIfNeeded()
{
    if (!m_needsPrepare || m_preparing)
        return;
    m_needsPrepare = false;
    m_preparing = true;
    prepareLayout();
    m_preparing = false;
}

}
