/*
 * Turns the deliveries of one Asio signal_set into values that a coroutine awaits one at a time;
 * cancel() ends a pending wait.
 */
#include "runtime/signal_stream.h"

#include <boost/asio/use_awaitable.hpp>

namespace parlanto::runtime {

SignalStream::SignalStream(boost::asio::any_io_executor ex, std::initializer_list<int> signals) : set_(ex) {
    for (int s : signals) set_.add(s);
}

boost::asio::awaitable<int> SignalStream::next() { co_return co_await set_.async_wait(boost::asio::use_awaitable); }

void SignalStream::cancel() { set_.cancel(); }

}  // namespace parlanto::runtime
