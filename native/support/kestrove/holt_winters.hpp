// One observation's step of additive Holt-Winters smoothing on doubles, for every module that runs it.
#pragma once

namespace kv {

// The factors and their complements as the caller's arithmetic forms them (1 - x may be taken
// exactly on integers before it becomes a double).
struct hw_factors {
    double alpha, one_minus_alpha, beta, one_minus_beta, gamma, one_minus_gamma;
};

inline hw_factors hw_factors_of(double alpha, double beta, double gamma) noexcept {
    return {alpha, 1 - alpha, beta, 1 - beta, gamma, 1 - gamma};
}

// Observation y updates the level from the old state, then the trend and the season's component
// from the new level; each expression is evaluated in the order it is written here.
inline void hw_update(const hw_factors& f, double y, double& level, double& trend,
                      double& seasonal) noexcept {
    const double last = level;
    level = f.alpha * (y - seasonal) + f.one_minus_alpha * (level + trend);
    trend = f.beta * (level - last) + f.one_minus_beta * trend;
    seasonal = f.gamma * (y - level) + f.one_minus_gamma * seasonal;
}

}  // namespace kv
