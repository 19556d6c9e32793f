// Loading a unit's shared library and resolving its entry, as the framework
// host does.
#pragma once

#include "common/tensor_arg.hpp"

#include <string>

namespace zelk::host {

class Unit {
public:
    // dlopen (RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE) and dlsym of the entry; throws
    // std::runtime_error with the loader's message when either fails.
    Unit(std::string const& path, char const* entry_name);
    ~Unit();
    Unit(Unit&& other) noexcept;
    Unit& operator=(Unit&& other) noexcept;
    Unit(Unit const&) = delete;
    Unit& operator=(Unit const&) = delete;

    UnitEntry entry() const { return entry_; }
    // Another exported symbol, or null.
    void* symbol(char const* name) const;
    std::string const& path() const { return path_; }

private:
    void* handle_ = nullptr;
    UnitEntry entry_ = nullptr;
    std::string path_;
};

// lib/lib<name>.so beside the bin/ directory of the running program.
std::string unit_path_beside_program(char const* name);

inline constexpr char const* solve_entry_name = "vorn_body_7d87f1376a71a5d9b1ea";

} // namespace zelk::host
