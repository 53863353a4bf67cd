#pragma once
// Put in front of every test source by tests/CMakeLists.txt. Qt's QTRY_* macros without a time-out
// wait 5 s, which a machine busy with other builds can take for plain work: a deferred rebuild, a
// reply on loopback, a worker's end, a thumbnail. A wait ends as soon as what it waits for holds,
// so a longer one costs a passing test nothing; only a failing one reports later.
#include <QtTest/qtestcase.h>

#define TESTSUPPORT_TRY_MS 30000

#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#undef QTRY_COMPARE_EQ
#undef QTRY_COMPARE_NE
#undef QTRY_COMPARE_LT
#undef QTRY_COMPARE_LE
#undef QTRY_COMPARE_GT
#undef QTRY_COMPARE_GE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, TESTSUPPORT_TRY_MS)
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, TESTSUPPORT_TRY_MS)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, TESTSUPPORT_TRY_MS)
#define QTRY_COMPARE_EQ(left, right) QTRY_COMPARE_EQ_WITH_TIMEOUT(left, right, TESTSUPPORT_TRY_MS)
#define QTRY_COMPARE_NE(left, right) QTRY_COMPARE_NE_WITH_TIMEOUT(left, right, TESTSUPPORT_TRY_MS)
#define QTRY_COMPARE_LT(left, right) QTRY_COMPARE_LT_WITH_TIMEOUT(left, right, TESTSUPPORT_TRY_MS)
#define QTRY_COMPARE_LE(left, right) QTRY_COMPARE_LE_WITH_TIMEOUT(left, right, TESTSUPPORT_TRY_MS)
#define QTRY_COMPARE_GT(left, right) QTRY_COMPARE_GT_WITH_TIMEOUT(left, right, TESTSUPPORT_TRY_MS)
#define QTRY_COMPARE_GE(left, right) QTRY_COMPARE_GE_WITH_TIMEOUT(left, right, TESTSUPPORT_TRY_MS)
