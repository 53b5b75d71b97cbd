// Planar geometry of the mesh: points of the grid plane and the exact
// predicates, with their fixed tolerances, on which the Delaunay subdivision
// rests. All arithmetic is plain double precision in the order written here;
// the engine is built without fused multiply-add so every machine agrees.
#pragma once

#include <cmath>

struct Vec2 {
    double x = 0.0;
    double y = 0.0;

    Vec2() = default;
    Vec2(double x_, double y_) : x(x_), y(y_) {}

    double operator[](int i) const { return i == 0 ? x : y; }
    double& operator[](int i) { return i == 0 ? x : y; }
    Vec2 operator-(const Vec2& q) const { return Vec2(x - q.x, y - q.y); }
    double length_squared() const { return x * x + y * y; }
    double length() const { return std::sqrt(x * x + y * y); }
};

// The line through two distinct points as a*x + b*y + c = 0 with (a, b) a
// unit normal; signed_distance is positive on the right of p -> q.
struct LineEq {
    double a;
    double b;
    double c;

    LineEq(const Vec2& p, const Vec2& q) {
        Vec2 t = q - p;
        double len = t.length();
        a = t.y / len;
        b = -t.x / len;
        c = -(a * p.x + b * p.y);
    }
    double signed_distance(const Vec2& r) const { return a * r.x + b * r.y + c; }
};

// Twice the signed area of a, b, c: positive when they turn counterclockwise.
inline double signed_area2(const Vec2& a, const Vec2& b, const Vec2& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

inline bool is_ccw(const Vec2& a, const Vec2& b, const Vec2& c) { return signed_area2(a, b, c) > 0; }

// True when d lies inside the circle through the counterclockwise a, b, c by
// more than 1e-6 of the determinant (not of a distance); on the circle: false.
inline bool in_circumcircle(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d) {
    double t = a.length_squared() * signed_area2(b, c, d);
    t = t - b.length_squared() * signed_area2(a, c, d);
    t = t + c.length_squared() * signed_area2(a, b, d);
    t = t - d.length_squared() * signed_area2(a, b, c);
    return t > 1e-6;
}

inline bool coincides(const Vec2& p, const Vec2& q) { return (p - q).length_squared() < 1e-12; }
