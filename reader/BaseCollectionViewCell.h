#pragma once

// A collection view cell that builds its views and then their constraints when it is made.

#include "platform/ui/CollectionViewCell.h"

namespace nv {

class BaseCollectionViewCell : public platform::ui::CollectionViewCell {
public:
    using CollectionViewCell::CollectionViewCell;

protected:
    void setUpCell() override
    {
        setupView();
        setupConstraints();
    }
    virtual void setupView() { }
    virtual void setupConstraints() { }
};

}
