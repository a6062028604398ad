#pragma once
// Class-library stand-ins: the root object, components with an owner, string lists.

#include <string>
#include <vector>

namespace corvane {

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;
};

// A component may have an owner, which destroys it with itself.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent* Owner() const { return FOwner; }

private:
    void Remove(TComponent* child);
    TComponent* FOwner;
    std::vector<TComponent*> FComponents;
};

// Ordered, unsorted, duplicates and letter case kept, indexed from 0.
using TStringList = std::vector<std::string>;

} // namespace corvane
