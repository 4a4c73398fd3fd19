/*
 * Holds a colour's components as doubles in RGBA order, with opaque black as the default and three
 * named constants.
 */
#pragma once

// A colour as red, green, blue and alpha components in 0...1.

namespace platform::graphics {

struct Color {
    double r { 0 };
    double g { 0 };
    double b { 0 };
    double a { 1 };

    static Color fromRGBA8(unsigned r, unsigned g, unsigned b, unsigned a = 255)
    {
        // Each 8-bit channel is divided by 255, so 255 gives 1.0.
        return { r / 255.0, g / 255.0, b / 255.0, a / 255.0 };
    }
    static Color clear() { return { 0, 0, 0, 0 }; }
    static Color black() { return { 0, 0, 0, 1 }; }
    static Color white() { return { 1, 1, 1, 1 }; }

    bool operator==(const Color&) const = default;
};

}
