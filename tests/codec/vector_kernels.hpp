#pragma once

#include <gtest/gtest.h>

#include "codec/color.hpp"

namespace kestrum::codec::testing {

// Runs `check` with the conversions limited to each of the kernels this processor has in turn
// (the scalar code first), so that every path meets the same expectations, and then leaves the
// widest in use again.
template <typename Check>
void for_each_vector_kernels(Check check) {
    const VectorKernels widest = available_vector_kernels();
    for (const auto& [kernels, name] :
         {std::pair{VectorKernels::Scalar, "scalar"}, std::pair{VectorKernels::Avx2, "AVX2"},
          std::pair{VectorKernels::Avx512, "AVX-512"}}) {
        if (kernels > widest) {
            break;
        }
        limit_vector_kernels(kernels);
        SCOPED_TRACE(name);
        check();
    }
    limit_vector_kernels(widest);
}

}  // namespace kestrum::codec::testing
