/*
 * Plain float value types for points and rectangles, usable in constant expressions and compared
 * member by member.
 */
#pragma once
// BPoint and BRect: 32-bit float geometry. A rectangle's right and bottom are
// inclusive edges; its width is right - left.

#include <app/SupportDefs.h>

class BPoint {
public:
    float x = 0, y = 0;
    constexpr BPoint() = default;
    constexpr BPoint(float px, float py) : x(px), y(py) {}
    friend constexpr bool operator==(const BPoint&, const BPoint&) = default;
};

class BRect {
public:
    // The default rectangle has width -1, so IsValid() is false; one with left equal to right is
    // valid.
    float left = 0, top = 0, right = -1, bottom = -1;
    constexpr BRect() = default;
    constexpr BRect(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) {}
    constexpr float Width() const { return right - left; }
    constexpr float Height() const { return bottom - top; }
    constexpr BPoint LeftTop() const { return BPoint(left, top); }
    constexpr bool IsValid() const { return left <= right && top <= bottom; }
    constexpr void OffsetTo(float x, float y)
    {
        // Width() and Height() read the old edges, so left and top change last: (10, 10, 30, 20)
        // moved to (0, 0) becomes (0, 0, 20, 10).
        right = x + Width();
        bottom = y + Height();
        left = x;
        top = y;
    }
    friend constexpr bool operator==(const BRect&, const BRect&) = default;
};
