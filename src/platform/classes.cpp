#include "classes.h"

#include <algorithm>

namespace corvane {

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    if (FOwner)
        FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
    // Children unlink themselves as they go, so take them from the back.
    while (!FComponents.empty())
        delete FComponents.back();
    if (FOwner)
        FOwner->Remove(this);
}

void TComponent::Remove(TComponent* child) {
    FComponents.erase(std::remove(FComponents.begin(), FComponents.end(), child),
                      FComponents.end());
}

} // namespace corvane
