// The event a submission returns, and the events a submission waits for.
// Host code only (std::function).
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace zelk {

struct QueueEvent {
    std::function<void()> waiter;
    bool done = false;
    std::vector<std::function<void()>> continuations;

    QueueEvent() = default;
    QueueEvent(std::function<void()> w, bool d) : waiter(std::move(w)), done(d) {}
    QueueEvent(QueueEvent const&) = delete;
    QueueEvent& operator=(QueueEvent const&) = delete;
    // The moved-from event is done: only one of the two may wait.
    QueueEvent(QueueEvent&& o) noexcept
        : waiter(std::move(o.waiter)), done(o.done), continuations(std::move(o.continuations)) {
        o.done = true;
    }
    QueueEvent& operator=(QueueEvent&& o) noexcept {
        if (this != &o) {
            wait_quietly();
            waiter = std::move(o.waiter);
            done = o.done;
            continuations = std::move(o.continuations);
            o.done = true;
        }
        return *this;
    }
    ~QueueEvent() { wait_quietly(); }

    // Runs the waiter, then every continuation, once. The event is done
    // afterwards also when one of them throws, so it never runs twice.
    void wait() {
        if (done) return;
        struct Finish {
            QueueEvent& e;
            ~Finish() {
                e.continuations.clear();
                e.done = true;
            }
        } finish{*this};
        if (waiter) waiter();
        for (auto& c : continuations) c();
    }

private:
    void wait_quietly() noexcept {
        try {
            wait();
        } catch (...) {
        }
    }
};

template <int N>
struct Dependencies {
    QueueEvent* events[N];
    void wait() const {
        for (QueueEvent* e : events) e->wait();
    }
};

template <>
struct Dependencies<0> {
    void wait() const {}
};

} // namespace zelk
