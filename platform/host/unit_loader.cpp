/*
 * Wraps a shared library opened with its named entry resolved; a Unit owns the handle, closes it
 * when destroyed or overwritten, and moves hand that ownership on.
 */
#include "platform/host/unit_loader.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace zelk::host {

Unit::Unit(std::string const& path, char const* entry_name) : path_(path) {
    // Units keep per-process state (the CPU queue and the runtime's worker
    // threads behind it, device registrations) until the process ends, so a
    // loaded unit is never unmapped.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
    // Clears any pending loader error, so the dlerror() after a failed dlsym reports that lookup's
    // own message rather than an older one.
    dlerror();
    void* sym = dlsym(handle_, entry_name);
    if (sym == nullptr) {
        char const* why = dlerror();
        std::string text = path + " has no entry " + entry_name + (why ? std::string(": ") + why : "");
        // The constructor throws next, so no destructor will run; the handle is closed here
        // instead.
        dlclose(handle_);
        handle_ = nullptr;
        throw std::runtime_error(text);
    }
    entry_ = reinterpret_cast<UnitEntry>(sym);
}

Unit::~Unit() {
    if (handle_ != nullptr) dlclose(handle_);
}

// The source is left with a null handle, so its destructor closes nothing.
Unit::Unit(Unit&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), entry_(std::exchange(other.entry_, nullptr)),
      path_(std::move(other.path_)) {}

Unit& Unit::operator=(Unit&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

void* Unit::symbol(char const* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

std::string unit_path_beside_program(char const* name) {
    // The running program's path comes from /proc; a program at prefix/bin/prog gives
    // prefix/lib/lib<name>.so.
    std::filesystem::path const exe = std::filesystem::read_symlink("/proc/self/exe");
    return (exe.parent_path().parent_path() / "lib" / (std::string("lib") + name + ".so")).string();
}

} // namespace zelk::host
