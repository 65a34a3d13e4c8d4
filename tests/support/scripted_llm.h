/*
 * Callers queue answers for each kind of call; each scripted call is recorded and takes the oldest
 * answer of its queue. One mutex guards both queues and the record, so a test can read them while
 * calls run on another thread. The run helper lets plain test code wait for the awaitables these
 * methods return.
 */
#pragma once
// A language-model client that answers from a script and records every call,
// for the routes the service client refuses (`complete`) and for counting
// requests per route.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "infra/llm.h"

namespace rules_test {

using parlanto::Result;
using parlanto::infra::LlmTranslationRequest;

// One recorded call. "complete" fills the two prompts and leaves request at its defaults;
// "translate_text" does the reverse.
struct LlmCall {
    std::string op;  // "complete" or "translate_text"
    std::string system_prompt;
    std::string user_prompt;
    LlmTranslationRequest request;
};

class ScriptedLlm : public parlanto::infra::LLMProvider {
public:
    explicit ScriptedLlm(bool remote = false) : remote_(remote) {}

    void answer_translate(Result<std::string> r) {
        std::lock_guard l(mu_);
        translate_.push_back(std::move(r));
    }
    void answer_complete(Result<std::string> r) {
        std::lock_guard l(mu_);
        complete_.push_back(std::move(r));
    }

    // Returns a copy, so the caller can go through it without the lock while more calls arrive.
    std::vector<LlmCall> calls() const {
        std::lock_guard l(mu_);
        return calls_;
    }
    std::size_t count(const std::string& op) const {
        std::lock_guard l(mu_);
        std::size_t n = 0;
        // Each match adds 1, since the comparison converts to 0 or 1.
        for (const auto& c : calls_) n += c.op == op;
        return n;
    }

    boost::asio::awaitable<Result<std::string>> complete(std::string system_prompt, std::string user_prompt) override {
        // The body runs when the awaitable is awaited, so a call that is made but never awaited is
        // neither recorded nor given an answer.
        co_return next(complete_, LlmCall{"complete", std::move(system_prompt), std::move(user_prompt), {}});
    }
    boost::asio::awaitable<Result<std::string>> translate_text(LlmTranslationRequest request) override {
        co_return next(translate_, LlmCall{"translate_text", {}, {}, std::move(request)});
    }
    boost::asio::awaitable<Result<std::string>> complete_with_options(std::string s, std::string u,
                                                                      parlanto::infra::LlmCompletionOptions) override {
        // Recorded as "complete" and answered from the same queue, so count("complete") covers
        // both routes. The options are dropped.
        co_return next(complete_, LlmCall{"complete", std::move(s), std::move(u), {}});
    }
    boost::asio::awaitable<Result<std::string>> translate_speak_safe(LlmTranslationRequest) override {
        // Fails without going through next, so these calls, like the recaps below, don't show up
        // in calls() or count().
        co_return parlanto::err("not scripted");
    }
    boost::asio::awaitable<Result<std::string>> generate_recap(parlanto::infra::LlmRecapRequest) override {
        co_return parlanto::err("not scripted");
    }
    bool routes_translation_remotely() const override { return remote_; }

private:
    // Records the call, then takes the oldest answer under the same lock, so the order of the
    // record matches the order of the answers. The call is recorded first: with one answer queued
    // and two calls made, the second gets an error but count is still 2.
    Result<std::string> next(std::deque<Result<std::string>>& queue, LlmCall call) {
        std::lock_guard l(mu_);
        calls_.push_back(std::move(call));
        if (queue.empty()) return parlanto::err("no scripted answer");
        Result<std::string> r = std::move(queue.front());
        queue.pop_front();
        return r;
    }

    bool remote_;
    mutable std::mutex mu_;
    std::deque<Result<std::string>> translate_, complete_;
    std::vector<LlmCall> calls_;
};

// Runs one awaitable to its end on a private loop.
template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    // Stays empty until the work ends without an exception, so T is never read from a failed run.
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) out.emplace(std::move(value));
    });
    // Blocks until the loop has no work left. The handler runs in here on this thread, so the
    // locals it captures by reference are still alive.
    io.run();
    // An exception from the coroutine reaches the caller as if thrown by a plain function; an
    // error held in a Result comes back as a value.
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace rules_test
