/*
 * Hashes names with ASCII case folded and keeps them in a flat, linearly probed table, so that
 * listings can be compared by look-ups alone. The constructor fills the slots once and they never
 * move afterwards, so a slot's index also names its bit in FMarked. The bulk calls go through
 * ForEach, which hands each place and hash to a step that calls Find. Mark or MarkLacking has to
 * run before Unmarked, which reads the bits they leave.
 */
#include "name_set.h"

#include <algorithm>
#include <cstring>

namespace corvane {

namespace {

// Up to eight bytes from p, the rest zero.
std::uint64_t Load(const char* p, std::size_t n) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    return w;
}

// Upper-cases the ASCII letters of eight bytes at once, as UpperCase does one by one: a byte
// below 0x80 whose low seven bits lie in 'a'..'z' loses its 0x20.
std::uint64_t FoldWord(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = ones * 0x80;
    const std::uint64_t seven = x & ~high;
    // With the high bits cleared no sum carries into the next byte: at most 0x7F + 0x1F = 0x9E.
    // Adding 0x1F lifts 'a' (0x61) to 0x80, and adding 5 does so first for 0x7B, one past 'z'.
    const std::uint64_t fromA = seven + ones * (0x80 - 'a');
    const std::uint64_t pastZ = seven + ones * (0x80 - 'z' - 1);
    // The high bit left in each lower-case byte, shifted right by two, is that byte's 0x20.
    return x ^ ((fromA & ~pastZ & ~x & high) >> 2);
}

} // namespace

std::uint64_t FoldHash(std::string_view s) {
    // Starting from the length keeps a short name apart from one that really ends in zero bytes,
    // since Load pads with zeros.
    std::uint64_t h = s.size();
    for (std::size_t i = 0; i < s.size(); i += 8) {
        h = (h ^ FoldWord(Load(s.data() + i, std::min<std::size_t>(8, s.size() - i)))) *
            0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return h ^ (h >> 32);
}

std::size_t TNameHash::operator()(std::string_view Name) const {
    return static_cast<std::size_t>(FoldHash(Name));
}

std::size_t TNameSet::Find(std::string_view Name, std::uint64_t h) const {
    // The probe has no bound of its own: it ends because the constructor leaves empty slots.
    for (std::size_t i = h & FMask;; i = (i + 1) & FMask) {
        const TSlot& slot = FSlots[i];
        if (!slot.Data ||
            (slot.Tag == Tag(h) && SameText(std::string_view(slot.Data, slot.Size), Name)))
            return i;
    }
}

// Hashes a block of names and asks for their slots before probing any of them, so that the
// memory reads of the block overlap instead of following one another.
template <class TStep> void TNameSet::ForEach(const TStringList& Names, TStep Step) const {
    constexpr std::size_t block = 16;
    std::uint64_t hashes[block];
    for (std::size_t first = 0; first < Names.size(); first += block) {
        const std::size_t end = std::min(Names.size(), first + block);
        for (std::size_t i = first; i < end; ++i) {
            if (i + block < Names.size())
                __builtin_prefetch(Names[i + block].data());
            hashes[i - first] = FoldHash(Names[i]);
            __builtin_prefetch(&FSlots[hashes[i - first] & FMask]);
        }
        for (std::size_t i = first; i < end; ++i)
            Step(i, hashes[i - first]);
    }
}

TNameSet::TNameSet(const TStringList& Names) {
    std::size_t capacity = 16;
    // A power of two, so that FMask can stand in for a modulo: 100 names get 256 slots.
    while (capacity < Names.size() * 2)
        capacity *= 2;
    FSlots.resize(capacity);
    FMask = capacity - 1;
    ForEach(Names, [&](std::size_t at, std::uint64_t h) {
        const AnsiString& name = Names[at];
        TSlot& slot = FSlots[Find(name, h)];
        // A repeated name finds its slot taken, so the first view stays and FSize counts it once.
        if (!slot.Data) {
            slot = TSlot{Tag(h), static_cast<std::uint32_t>(name.size()), name.data()};
            ++FSize;
        }
    });
}

bool TNameSet::Contains(std::string_view Name) const {
    return FSlots[Find(Name, FoldHash(Name))].Data != nullptr;
}

void TNameSet::Mark(const TStringList& Names) {
    FMarked.assign(FSlots.size(), false);
    ForEach(Names, [&](std::size_t at, std::uint64_t h) {
        const std::size_t i = Find(Names[at], h);
        if (FSlots[i].Data)
            FMarked[i] = true;
    });
}

std::vector<std::uint32_t> TNameSet::Lacking(const TStringList& Names) const {
    std::vector<std::uint32_t> places;
    ForEach(Names, [&](std::size_t at, std::uint64_t h) {
        if (!FSlots[Find(Names[at], h)].Data)
            places.push_back(static_cast<std::uint32_t>(at));
    });
    return places;
}

std::vector<std::uint32_t> TNameSet::MarkLacking(const TStringList& Names) {
    FMarked.assign(FSlots.size(), false);
    std::vector<std::uint32_t> places;
    ForEach(Names, [&](std::size_t at, std::uint64_t h) {
        const std::size_t i = Find(Names[at], h);
        if (FSlots[i].Data)
            FMarked[i] = true;
        else
            places.push_back(static_cast<std::uint32_t>(at));
    });
    return places;
}

std::vector<std::uint32_t> TNameSet::Unmarked(const TStringList& Names) const {
    std::vector<std::uint32_t> places;
    ForEach(Names, [&](std::size_t at, std::uint64_t h) {
        // A name the set lacks would land on an empty slot, never marked, and be reported too.
        if (!FMarked[Find(Names[at], h)])
            places.push_back(static_cast<std::uint32_t>(at));
    });
    return places;
}

std::size_t TNameSet::Marked() const {
    return std::size_t(std::count(FMarked.begin(), FMarked.end(), true));
}

} // namespace corvane
