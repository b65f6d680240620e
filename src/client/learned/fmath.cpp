#include "client/learned/fmath.hpp"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

namespace client::learned::fmath {

namespace {

constexpr double LN2_HI = 6.93147180369123816490e-01;
constexpr double LN2_LO = 1.90821492927058770002e-10;
constexpr double LN2 = 6.93147180559945309417e-01;
constexpr double INF = std::numeric_limits<double>::infinity();

}  // namespace

double exp(double x) {
    if (x != x) return x;
    if (x > 709.78) return INF;
    if (x < -745.2) return 0.0;
    // x = k ln 2 + r with |r| <= ln 2 / 2; floor and ldexp are exact operations.
    const double k = std::floor(x * 1.4426950408889634 + 0.5);
    const double r = (x - k * LN2_HI) - k * LN2_LO;
    // Taylor series of e^r to r^14: the first omitted term is below 2^-60 for |r| <= 0.35.
    double p = 1.0;
    for (int i = 14; i >= 1; --i) p = 1.0 + p * r / static_cast<double>(i);
    return std::ldexp(p, static_cast<int>(k));
}

double ln(double x) {
    if (x != x || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return -INF;
    if (x == INF) return INF;
    int e = 0;
    double m = std::frexp(x, &e);  // exact: x = m 2^e, m in [0.5, 1)
    if (m < 0.70710678118654752440) {
        m *= 2.0;
        --e;
    }
    // ln m = 2 atanh(f) with f = (m - 1) / (m + 1), |f| <= 0.1716.
    const double f = (m - 1.0) / (m + 1.0);
    const double f2 = f * f;
    double s = 0.0;
    for (int i = 23; i >= 3; i -= 2) s = (s + 1.0 / static_cast<double>(i)) * f2;
    return static_cast<double>(e) * LN2 + 2.0 * f * (1.0 + s);
}

double tanh(double x) {
    if (x != x) return x;
    const double a = x < 0.0 ? -x : x;
    if (a > 22.0) return x < 0.0 ? -1.0 : 1.0;
    double t = 0.0;
    if (a < 0.125) {
        // Near 0 the series keeps the relative precision that 1 - e^-2a would lose.
        const double a2 = a * a;
        constexpr double C[] = {1.0,          -1.0 / 3.0,           2.0 / 15.0,          -17.0 / 315.0,
                                62.0 / 2835.0, -1382.0 / 155925.0, 21844.0 / 6081075.0, -929569.0 / 638512875.0};
        double p = 0.0;
        for (int i = 7; i >= 0; --i) p = C[i] + a2 * p;
        t = a * p;
    } else {
        const double e = exp(-2.0 * a);
        t = (1.0 - e) / (1.0 + e);
    }
    return x < 0.0 ? -t : t;
}

namespace {

// sin and cos on [-pi/4, pi/4] by their Taylor series (the first omitted term below 2^-58).
double sin_small(double r) {
    const double r2 = r * r;
    double p = 0.0;
    for (int i = 19; i >= 3; i -= 2) p = (1.0 - p) * r2 / static_cast<double>(i * (i - 1));
    return r * (1.0 - p);
}
double cos_small(double r) {
    const double r2 = r * r;
    double p = 0.0;
    for (int i = 20; i >= 2; i -= 2) p = (1.0 - p) * r2 / static_cast<double>(i * (i - 1));
    return 1.0 - p;
}

// x = q pi/2 + r, |r| <= pi/4 (for the moderate arguments the bots use; far out the reduction
// loses precision but stays deterministic).
double reduce(double x, std::int64_t& q) {
    constexpr double PIO2_HI = 1.57079632673412561417e+00;
    constexpr double PIO2_LO = 6.07710050650619224932e-11;
    const double k = std::floor(x * 0.63661977236758134308 + 0.5);
    q = static_cast<std::int64_t>(k);
    return (x - k * PIO2_HI) - k * PIO2_LO;
}

}  // namespace

double sin(double x) {
    if (x != x || x == INF || x == -INF) return std::numeric_limits<double>::quiet_NaN();
    if (x > 1e15 || x < -1e15) return 0.0;
    std::int64_t q = 0;
    const double r = reduce(x, q);
    switch (q & 3) {
        case 0: return sin_small(r);
        case 1: return cos_small(r);
        case 2: return -sin_small(r);
        default: return -cos_small(r);
    }
}

double cos(double x) {
    if (x != x || x == INF || x == -INF) return std::numeric_limits<double>::quiet_NaN();
    if (x > 1e15 || x < -1e15) return 1.0;
    std::int64_t q = 0;
    const double r = reduce(x, q);
    switch (q & 3) {
        case 0: return cos_small(r);
        case 1: return -sin_small(r);
        case 2: return -cos_small(r);
        default: return sin_small(r);
    }
}

std::int64_t to_i64(double x) {
    if (x != x) return 0;
    if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

bool total_less(float a, float b) {
    std::int32_t x = 0, y = 0;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    // Flipping the magnitude bits of negatives makes the signed integers order as the floats do.
    x ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(x >> 31) >> 1);
    y ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(y >> 31) >> 1);
    return x < y;
}

NearestRounding::NearestRounding() : saved_(std::fegetround()) {
    if (saved_ != FE_TONEAREST) std::fesetround(FE_TONEAREST);
}

NearestRounding::~NearestRounding() {
    if (saved_ != FE_TONEAREST) std::fesetround(saved_);
}

}  // namespace client::learned::fmath
