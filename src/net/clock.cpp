/*
 * Backs Timer with either asio's steady timer or a Simulated one on the thread's VirtualTime,
 * chosen once at construction. A simulated wait joins a queue that shares one ticket. Firing,
 * cancelling, a new expiry, assignment and destruction all go through complete, which empties that
 * queue and hands each handler its result.
 */
#include "net/clock.hpp"

namespace net {

namespace {
thread_local VirtualTime* current = nullptr;
}

void use_virtual_time(VirtualTime* time) { current = time; }
VirtualTime* virtual_time() { return current; }

struct Timer::Simulated : std::enable_shared_from_this<Simulated> {
    asio::any_io_executor ex;
    VirtualTime* time = nullptr;
    time_point expiry{};  // as asio's: a fresh timer has expired
    std::vector<std::function<void(asio::error_code)>> waits;
    std::uint64_t ticket = 0;

    // Handlers are posted, not called, so none runs inside the caller, and one that waits again
    // joins a fresh queue.
    std::size_t complete(asio::error_code ec) {
        if (ticket) time->cancel(ticket);
        ticket = 0;
        auto done = std::move(waits);
        waits.clear();
        for (auto& f : done) asio::post(ex, [f = std::move(f), ec] { f(ec); });
        return done.size();
    }
    void arm() {
        // A wait at time_point::max() takes no ticket, so it lasts until something aborts it.
        if (ticket || waits.empty() || expiry == time_point::max()) return;
        ticket = time->at(expiry, [weak = weak_from_this()] {
            if (auto s = weak.lock()) {
                // This ticket has already fired; zeroing it first keeps complete from cancelling
                // it.
                s->ticket = 0;
                s->complete({});
            }
        });
    }
};

Timer::Timer(const asio::any_io_executor& ex) : ex_(ex) {
    if (VirtualTime* v = virtual_time()) {
        sim_ = std::make_shared<Simulated>();
        sim_->ex = ex;
        sim_->time = v;
    } else {
        real_.emplace(ex);
    }
}

Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        if (sim_) sim_->complete(asio::error::operation_aborted);
        ex_ = std::move(other.ex_);
        real_ = std::move(other.real_);
        sim_ = std::move(other.sim_);
    }
    return *this;
}

Timer::~Timer() {
    if (sim_) sim_->complete(asio::error::operation_aborted);
}

std::size_t Timer::expires_at(time_point t) {
    if (real_) return real_->expires_at(t);
    // Old waits are aborted before the expiry changes; the next sim_wait takes a ticket for the
    // new time.
    const std::size_t n = sim_->complete(asio::error::operation_aborted);
    sim_->expiry = t;
    return n;
}

std::size_t Timer::cancel() {
    if (real_) return real_->cancel();
    return sim_->complete(asio::error::operation_aborted);
}

Timer::time_point Timer::expiry() const { return real_ ? real_->expiry() : sim_->expiry; }

void Timer::sim_wait(std::function<void(asio::error_code)> done) {
    sim_->waits.push_back(std::move(done));
    sim_->arm();
}

}  // namespace net
