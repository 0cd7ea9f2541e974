// The address of an automata: three unsigned 32-bit parts (a kind letter and
// two discriminators). An id whose b and c are both 0 marks a root automata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

class AutomataId
{
public:
    AutomataId() = default;
    AutomataId(uint32_t a, uint32_t b, uint32_t c) : a_(a), b_(b), c_(c) {}

    uint32_t a() const { return a_; }
    uint32_t b() const { return b_; }
    uint32_t c() const { return c_; }

    // Roots are never closed for idleness and are deleted after every child.
    bool isRoot() const { return b_ == 0 && c_ == 0; }

    // "a:b:c", with a as its character when printable, else in hexadecimal.
    std::string asString() const;
    // boost's hash_combine over a, b and c from a seed of 0, in 64 bits.
    uint64_t hashValue() const;

    bool operator==(const AutomataId& other) const
    {
        return a_ == other.a_ && b_ == other.b_ && c_ == other.c_;
    }
    bool operator!=(const AutomataId& other) const { return !(*this == other); }

private:
    uint32_t a_ = 0;
    uint32_t b_ = 0;
    uint32_t c_ = 0;
};

// Writes "AutomataId(" + asString() + ")".
std::ostream& operator<<(std::ostream& os, const AutomataId& id);

// Hash and equality of the automata map's id index.
struct ihash
{
    size_t operator()(const AutomataId& id) const { return static_cast<size_t>(id.hashValue()); }
};

struct iequal_to
{
    bool operator()(const AutomataId& x, const AutomataId& y) const { return x == y; }
};
