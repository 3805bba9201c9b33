/*
 * Tracks the coroutines waiting on one running check. start makes a fresh shared waiter list for
 * the completion to hold. resume_waiters takes the list, leaving it empty, before calling each
 * resume.
 */
#include "lua/pending_check.hpp"

#include <utility>

#include "lua/coroutine.hpp"

namespace ic::context {

std::shared_ptr<pending_check_t::waiters_t> pending_check_t::start()
{
    waiters_ = std::make_shared<waiters_t>();
    return waiters_;
}

void pending_check_t::add_waiter(ox::lua::coroutine_t* coroutine)
{
    waiters_->push_back(coroutine->wrap([coroutine] { coroutine->resume(0); }));
}

void resume_waiters(pending_check_t::waiters_t& waiters)
{
    const pending_check_t::waiters_t ready = std::exchange(waiters, {});
    for (const std::function<void()>& resume : ready)
        resume();
}

} // namespace ic::context
