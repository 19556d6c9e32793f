// Helpers of the card support tests. Once-per-process state (switches, the
// device query, the timing registry) is tested in a fresh process: the
// death-test child re-executes the test binary, runs only the calling test
// and then the body.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <sstream>
#include <string>

namespace zelk::testing {

// The text of what f throws, empty when it returns.
inline std::string what_of(std::function<void()> const& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

// body returns the failures it found, empty when none.
inline void in_fresh_process(std::function<std::string()> const& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string const failures = body();
            std::fputs(failures.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Appends a failure line when got differs from want.
template <class T, class U>
void expect_equal(std::string& failures, T const& got, U const& want, std::string const& what) {
    if (got == want) return;
    std::ostringstream s;
    s << what << ": got " << got << ", want " << want << "\n";
    failures += s.str();
}

} // namespace zelk::testing
