#pragma once
// Server names as SameText tells them apart: the hash and equality the detector's containers
// use, and the flat set that one comparison of two listings is made with.

#include "platform/classes.h"
#include "platform/sysutils.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane {

// A hash of the name as SameText sees it: names equal under SameText hash alike.
std::uint64_t FoldHash(std::string_view Name);

// Hash and equality of server names as SameText compares them. Not noexcept on purpose: the
// standard containers then keep each node's hash instead of computing it again for every node
// a look-up or a rehash passes, which made 100,000 inserts take 90 ms.
struct TNameHash {
    std::size_t operator()(std::string_view Name) const;
};
struct TNameEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        return SameText(a, b);
    }
};

// The names of a listing: open addressing in one flat array of views into the listing, which
// must outlive the set. A node per name, as std::unordered_set has, cost most of the time at
// 100,000 names.
class TNameSet {
public:
    explicit TNameSet(const TStringList& Names);
    bool Contains(std::string_view Name) const;
    // The places in Names of the names the set does not hold, in order.
    std::vector<std::uint32_t> Lacking(const TStringList& Names) const;
    // Marks the names of Names that the set holds; a second call starts the marks afresh.
    void Mark(const TStringList& Names);
    // Both at once: marks the names held and gives the places of the others.
    std::vector<std::uint32_t> MarkLacking(const TStringList& Names);
    // The places in Names, every one held by the set, of the names Mark did not see, in order.
    std::vector<std::uint32_t> Unmarked(const TStringList& Names) const;
    // Distinct names.
    std::size_t Size() const { return FSize; }
    // Of those, the ones Mark saw.
    std::size_t Marked() const;

private:
    // The view itself, not the string that holds it: one memory read fewer per probe.
    // A name is at most a line of the session's 16 MiB listing: its size fits 32 bits.
    struct TSlot {
        std::uint32_t Tag = 0;
        std::uint32_t Size = 0;
        const char* Data = nullptr;
    };
    static std::uint32_t Tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

    // The slot of the name, or the empty slot where it would go; half the slots stay empty.
    std::size_t Find(std::string_view Name, std::uint64_t h) const;
    template <class TStep> void ForEach(const TStringList& Names, TStep Step) const;

    std::vector<TSlot> FSlots;
    std::vector<bool> FMarked;
    std::size_t FMask = 0;
    std::size_t FSize = 0;
};

} // namespace corvane
