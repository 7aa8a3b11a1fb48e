// Projected L-BFGS within bounds, for the _fitting module's fits.
#pragma once

#include "inputs.hpp"

#include <kestrove/support.hpp>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

namespace kestrove_fitting {

inline double dot(const std::vector<double>& a, const std::vector<double>& b, const std::vector<char>& free) noexcept {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (free[i]) {
            sum += a[i] * b[i];
        }
    }
    return sum;
}

// Projected limited-memory BFGS: the coordinates at a bound that the gradient pushes outwards
// are held, the others follow the two-loop direction, and a backtracking line search keeps the
// step inside the bounds. Stops when the relative decrease falls below ftol or the projected
// gradient vanishes; gives the number of iterations. The objective gives f and its gradient by
// objective(x, g), f alone by value(x), and the gradient at the point of the last value by
// gradient(g).
template <class Objective>
int minimise(Objective& objective, std::vector<double>& x, const std::vector<double>& lower,
             const std::vector<double>& upper, int max_iterations, double ftol, double& f) {
    const size_t d = x.size();
    constexpr size_t memory = 10;
    auto project = [&](std::vector<double>& v) {
        for (size_t i = 0; i < d; ++i) {
            v[i] = v[i] < lower[i] ? lower[i] : (v[i] > upper[i] ? upper[i] : v[i]);
        }
    };
    project(x);
    std::vector<double> g(d), xn(d), gn(d), q(d), dir(d), coef;
    std::vector<char> free(d), movable(d);
    for (size_t i = 0; i < d; ++i) {
        movable[i] = lower[i] < upper[i];
    }
    std::vector<std::vector<double>> S, Y;
    std::vector<double> rho;
    f = objective(x, g);
    if (!std::isfinite(f)) {
        return 0;
    }
    int it = 0;
    for (; it < max_iterations; ++it) {
        poll_signals();
        double largest = 0.0;
        for (size_t i = 0; i < d; ++i) {
            free[i] = lower[i] < upper[i] && !(x[i] <= lower[i] && g[i] > 0) && !(x[i] >= upper[i] && g[i] < 0);
            q[i] = free[i] ? g[i] : 0.0;
            largest = std::max(largest, std::fabs(q[i]));
        }
        if (largest <= 1e-12 * (1.0 + std::fabs(f))) {
            break;
        }
        coef.assign(S.size(), 0.0);
        for (size_t k = S.size(); k-- > 0;) {
            coef[k] = rho[k] * dot(S[k], q, free);
            for (size_t i = 0; i < d; ++i) {
                q[i] -= free[i] ? coef[k] * Y[k][i] : 0.0;
            }
        }
        double scale = 1.0 / std::max(1.0, largest);
        if (!S.empty()) {
            const double yy = dot(Y.back(), Y.back(), free);
            if (yy > 0) {
                scale = dot(S.back(), Y.back(), free) / yy;
            }
        }
        for (size_t i = 0; i < d; ++i) {
            q[i] *= scale;
        }
        for (size_t k = 0; k < S.size(); ++k) {
            const double b = rho[k] * dot(Y[k], q, free);
            for (size_t i = 0; i < d; ++i) {
                q[i] += free[i] ? S[k][i] * (coef[k] - b) : 0.0;
            }
        }
        for (size_t i = 0; i < d; ++i) {
            dir[i] = free[i] ? -q[i] : 0.0;
        }
        if (dot(g, dir, free) >= 0) {  // not a descent direction: start the memory afresh
            S.clear();
            Y.clear();
            rho.clear();
            for (size_t i = 0; i < d; ++i) {
                dir[i] = free[i] ? -g[i] / std::max(1.0, largest) : 0.0;
            }
        }
        double t = 1.0, fn = f;
        bool accepted = false;
        for (int tries = 0; tries < 60; ++tries, t *= 0.5) {
            for (size_t i = 0; i < d; ++i) {
                xn[i] = x[i] + t * dir[i];
            }
            project(xn);
            double decrease = 0.0;
            for (size_t i = 0; i < d; ++i) {
                decrease += g[i] * (xn[i] - x[i]);
            }
            fn = objective.value(xn);
            if (std::isfinite(fn) && fn <= f + 1e-4 * decrease) {
                objective.gradient(gn);
                accepted = true;
                break;
            }
        }
        if (!accepted) {
            if (S.empty()) {
                break;
            }
            S.clear();
            Y.clear();
            rho.clear();
            continue;
        }
        std::vector<double> s(d), y(d);
        for (size_t i = 0; i < d; ++i) {
            s[i] = xn[i] - x[i];
            y[i] = gn[i] - g[i];
        }
        const double sy = dot(s, y, movable);
        if (sy > 1e-12 * dot(y, y, movable)) {
            if (S.size() == memory) {
                S.erase(S.begin());
                Y.erase(Y.begin());
                rho.erase(rho.begin());
            }
            S.push_back(std::move(s));
            Y.push_back(std::move(y));
            rho.push_back(1.0 / sy);
        }
        const double before = f;
        x.swap(xn);
        g.swap(gn);
        f = fn;
        if (before - f <= ftol * std::max({std::fabs(before), std::fabs(f), 1.0})) {
            ++it;
            break;
        }
    }
    return it;
}


}  // namespace kestrove_fitting
