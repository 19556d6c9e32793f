// GoogleTest name of a parameterised case from its `name` member: letters and
// digits kept, everything else an underscore.
#pragma once

#include <cctype>
#include <string>

namespace zelk::zelkplan::testing_models {

struct CaseName {
    template <class Info>
    std::string operator()(Info const& info) const {
        std::string s = info.param.name;
        for (char& ch : s)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return s;
    }
};

} // namespace zelk::zelkplan::testing_models
