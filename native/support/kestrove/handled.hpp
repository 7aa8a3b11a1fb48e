// The exception being handled for a span of native code, as inside `except ... as e:`.
#pragma once

#include "ref.hpp"

namespace kv {

// While alive, `exc` is the handled exception: sys.exc_info(), traceback.format_exc(), a bare
// `raise` and the implicit __context__ of anything raised see it, as in an `except` block. The
// state before comes back when the scope ends, however it ends.
class handled_exception_scope {
public:
    explicit handled_exception_scope(handle exc) noexcept {
        // The getter answers with the innermost non-empty slot; the setter writes the innermost
        // slot. Clearing that slot and asking again tells whether it was empty (a generator's
        // frame over a caller's `except`), so that an empty slot is put back empty. A slot that
        // holds the very exception of the one below reads the same either way: it goes back empty.
        compat::handled_error seen = compat::get_handled();
        compat::handled_error none;
        compat::set_handled(none);
        compat::handled_error below = compat::get_handled();
        if (compat::same_handled(seen, below)) {
            compat::clear_handled(seen);
        }
        compat::clear_handled(below);
        saved_ = seen;
        compat::handled_error now = compat::handled_of(exc.get());
        compat::set_handled(now);
    }
    handled_exception_scope(const handled_exception_scope&) = delete;
    handled_exception_scope& operator=(const handled_exception_scope&) = delete;
    ~handled_exception_scope() { compat::set_handled(saved_); }

private:
    compat::handled_error saved_;
};

}  // namespace kv
