#pragma once
// The float functions the brain bots use, built from +, -, x, / and sqrt with fixed polynomials, so
// that a brain bot's pads are the same whichever C library or compiler built the program. Inputs
// are double precision; the results are within a few units in the last place of double.
#include <cstdint>

namespace client::learned::fmath {

inline constexpr double PI = 3.14159265358979323846;

double exp(double x);
double ln(double x);  // natural logarithm; 0 gives -inf, below 0 and NaN give NaN
double tanh(double x);
double sin(double x);
double cos(double x);

// A float as an integer, NaN as 0 and values beyond the type's range saturated.
std::int64_t to_i64(double x);

// The IEEE 754 total order of floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
bool total_less(float a, float b);

// Keeps the rounding mode at round-to-nearest for its lifetime and then puts the caller's mode
// back, so that a library which left another mode set cannot change the bots' pads.
class NearestRounding {
public:
    NearestRounding();
    ~NearestRounding();
    NearestRounding(const NearestRounding&) = delete;
    NearestRounding& operator=(const NearestRounding&) = delete;

private:
    int saved_;
};

}  // namespace client::learned::fmath
