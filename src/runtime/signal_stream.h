#pragma once
// A stream of Unix signals for tasks (SIGTERM and SIGINT by default). While
// a stream listens, those signals no longer end the process; each delivery
// is handed to next() instead. Several streams may listen to one signal.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <initializer_list>

namespace parlanto::runtime {

class SignalStream {
public:
    explicit SignalStream(boost::asio::any_io_executor ex, std::initializer_list<int> signals = {SIGTERM, SIGINT});
    SignalStream(const SignalStream&) = delete;
    SignalStream& operator=(const SignalStream&) = delete;

    // The next signal number. Throws operation_aborted when the waiting task
    // is aborted or cancel() is called.
    boost::asio::awaitable<int> next();

    // Makes a pending next() fail with operation_aborted. Call it on the
    // executor the stream was made with (Asio I/O objects are not shared
    // between threads); from elsewhere, abort the waiting task instead.
    void cancel();

private:
    boost::asio::signal_set set_;
};

}  // namespace parlanto::runtime
