// Assertions on a Status that show its reason when they fail:
// ASSERT_OK(area.OpenArea()) << "while ..." prints "open sq/a.sqd: ...".
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "common/Status.h"

namespace kestrel {

inline ::testing::AssertionResult IsOkStatus(const char* expression, const Status& st) {
    if (st.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << expression << " failed: " << st.ToString();
}

inline void PrintTo(ErrorCode code, std::ostream* os) {
    *os << ErrorCodeName(code);
}

inline void PrintTo(const Status& st, std::ostream* os) {
    *os << st.ToString();
}

}  // namespace kestrel

#define EXPECT_OK(expression) EXPECT_PRED_FORMAT1(::kestrel::IsOkStatus, expression)
#define ASSERT_OK(expression) ASSERT_PRED_FORMAT1(::kestrel::IsOkStatus, expression)
