#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace ox::lua {
class coroutine_t;
}

namespace ic::context {

// A check of the transaction (the URL check or the body scan) that has been
// started and has not completed, with the coroutines waiting for it: the
// one that started it and any other of the same transaction (a task of the
// script) that needs its outcome meanwhile. Each waits for the one check
// instead of starting a check of its own.
class pending_check_t {
public:
    using waiters_t = std::vector<std::function<void()>>;

    bool running() const noexcept { return waiters_ != nullptr; }

    // Starts the check: the list of its waiters, for its completion to hold.
    // The completion resumes them even when the transaction (and this
    // object with it) is gone by then: a task of the script that waits for
    // the check then fails at its next use of the transaction, instead of
    // waiting for ever.
    std::shared_ptr<waiters_t> start();

    // The coroutine is resumed with no values once the check has completed,
    // unless it is gone by then.
    void add_waiter(ox::lua::coroutine_t* coroutine);

    // The check has completed and its outcome is stored.
    void finish() noexcept { waiters_.reset(); }

private:
    std::shared_ptr<waiters_t> waiters_;
};

// Resumes the waiters of a completed check in the order they came; the list
// is empty afterwards.
void resume_waiters(pending_check_t::waiters_t& waiters);

} // namespace ic::context
