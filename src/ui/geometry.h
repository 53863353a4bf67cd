#pragma once
// Integer geometry shared by the painted widgets.

namespace ui {

// Quotient rounded toward negative infinity (C++ division truncates toward zero).
constexpr int floor_div(int a, int b)
{
    int q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace ui
