// The guard that keeps C++ exceptions from crossing the C interface.
#pragma once

#include <new>

#include "common/common.h"

namespace kw {

// Runs `body` and gives its answer; a bad_alloc becomes `on_no_memory`, any other
// exception `on_error`. For code behind an export that reaches standard containers.
template <typename R, typename F>
R Guarded(R on_no_memory, R on_error, F &&body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return on_no_memory;
    } catch (...) {
        return on_error;
    }
}

}  // namespace kw
