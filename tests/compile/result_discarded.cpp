// Compiled by discard_check.cmake, not linked into any test: a Result dropped
// on the floor must not build under -Werror, a deliberate drop must.
#include "util/result.hpp"

kyv::Result<int> answer() {
    return 42;
}

kyv::Result<void, int> typed_error() {
    return {};
}

int main() {
#if defined(KYV_DROP_TEXT_RESULT)
    answer();
#elif defined(KYV_DROP_TYPED_RESULT)
    typed_error();
#else
    (void)typed_error();
    return answer().value_or(0);
#endif
}
