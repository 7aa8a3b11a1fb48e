// One observation's step of additive Holt-Winters smoothing on doubles, for every module that runs it.
#pragma once

#include <cmath>

namespace kv {

// The factors and their complements as the caller's arithmetic forms them (1 - x may be taken
// exactly on integers before it becomes a double).
struct hw_factors {
    double alpha, one_minus_alpha, beta, one_minus_beta, gamma, one_minus_gamma;
};

inline hw_factors hw_factors_of(double alpha, double beta, double gamma) noexcept {
    return {alpha, 1 - alpha, beta, 1 - beta, gamma, 1 - gamma};
}

// Whether r = a op b raised IEEE's overflow (finite operands, an infinite result) or invalid flag
// (a NaN from operands that are none: inf - inf, 0 * inf), the flags numpy's scalars report.
// inf and NaN carried through raise neither.
inline bool ieee_flagged(double a, double b, double r) noexcept {
    return std::isfinite(r) ? false : std::isnan(r) ? !std::isnan(a) && !std::isnan(b)
                                                    : std::isfinite(a) && std::isfinite(b);
}

// The operations of a step: plain, or also noting whether one of them raised a flag.
struct hw_plain {
    static double add(double a, double b) noexcept { return a + b; }
    static double sub(double a, double b) noexcept { return a - b; }
    static double mul(double a, double b) noexcept { return a * b; }
};
struct hw_flagged {
    bool flagged = false;
    double noted(double a, double b, double r) noexcept {
        flagged = flagged || ieee_flagged(a, b, r);
        return r;
    }
    double add(double a, double b) noexcept { return noted(a, b, a + b); }
    double sub(double a, double b) noexcept { return noted(a, b, a - b); }
    double mul(double a, double b) noexcept { return noted(a, b, a * b); }
};

// Observation y updates the level from the old state, then the trend and the season's component
// from the new level; each expression is evaluated as it would be written with operators.
template <class Ops>
inline void hw_update(const hw_factors& f, double y, double& level, double& trend, double& seasonal,
                      Ops& op) noexcept {
    const double last = level;
    level = op.add(op.mul(f.alpha, op.sub(y, seasonal)), op.mul(f.one_minus_alpha, op.add(level, trend)));
    trend = op.add(op.mul(f.beta, op.sub(level, last)), op.mul(f.one_minus_beta, trend));
    seasonal = op.add(op.mul(f.gamma, op.sub(y, level)), op.mul(f.one_minus_gamma, seasonal));
}

inline void hw_update(const hw_factors& f, double y, double& level, double& trend,
                      double& seasonal) noexcept {
    hw_plain op;
    hw_update(f, y, level, trend, seasonal, op);
}

}  // namespace kv
