#pragma once
// Errors are values: every fallible operation returns Result<T>, an expected
// value or an Error.
//
// An Error is the text that crosses the command interface (it is a
// std::string, so it reads, prints and compares as that text), and beside it,
// for a text a person reads, what it was made from: the code of its row in
// the catalogue of person-facing texts and the details filled into it, in the
// order of the row. A detail that is a system reason also carries its errno's
// name ("ENOSPC"), so the page can word it in its own language. An error that
// reports a failed system call knows its errno too (system_reason for the
// system's words alone, Error(text, errno) for a text around them). A failure
// the page handles apart (a meeting application that quit, a start that was
// replaced) carries its kind (an ErrorKind, a row of support/error_kinds.h),
// and an error that reports a service's reply carries its HTTP status and the
// service's own code, so nobody reads them from the words. An error whose
// text is a code alone that the page reacts to ("AUDIO_LEVEL_BUSY") carries
// that code as its code (code_error). support/error_keys.h writes these
// fields for a window.
//
// The code goes wherever the Error goes: return err(r.error()) passes it on;
// a new text made around an error's words (fmt::format("...: {}", r.error()))
// is a new error, with a code only if it is made from a row itself.
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error_kinds.h"

namespace parlanto {

// One detail of a catalogued error: the text filled into the row, and for a
// system reason the errno's name ("ENOSPC"; empty for any other detail).
struct ErrorDetail {
    std::string text;
    std::string errno_name;
    bool operator==(const ErrorDetail&) const = default;
};

class Error : public std::string {
public:
    Error() = default;
    Error(std::string text) : std::string(std::move(text)) {}
    Error(const char* text) : std::string(text) {}
    Error(std::string_view text) : std::string(text) {}
    Error(std::string text, std::string_view code, std::vector<ErrorDetail> details, std::optional<ErrorKind> kind = {})
        : std::string(std::move(text)), code_(code), details_(std::move(details)), kind_(kind) {}
    // A text reporting a system call that failed with `errnum`.
    Error(std::string text, int errnum) : std::string(std::move(text)), errno_(errnum) {}

    // The catalogue code the text was made from, or the code that is the
    // whole text (code_error); empty for any other.
    std::string_view code() const { return code_; }
    const std::vector<ErrorDetail>& details() const { return details_; }
    // The name of the kind of failure the page tells apart ("target_exited",
    // a row of kErrorKinds); empty for any other.
    std::string_view kind() const { return kind_ ? error_kind_name(*kind_) : std::string_view(); }
    Error& set_kind(ErrorKind kind) {
        kind_ = kind;
        return *this;
    }
    // For an error that reports a service's reply: its HTTP status (0 when
    // there was none) and the service's own error code (empty when it gave none).
    unsigned http_status() const { return http_status_; }
    const std::string& server_code() const { return server_code_; }
    Error& set_service_reply(unsigned http_status, std::string server_code) {
        http_status_ = http_status;
        server_code_ = std::move(server_code);
        return *this;
    }
    // For an error that reports a failed system call: its errno, else 0.
    int system_errno() const { return errno_; }
    // Its errno's name ("ENOSPC") when the text is the system's words for it
    // alone (system_reason), else empty.
    std::string_view errno_name() const {
        if (errno_ == 0 || static_cast<const std::string&>(*this) != std::strerror(errno_)) return {};
        const char* name = ::strerrorname_np(errno_);
        return name ? name : "";
    }

    const std::string& text() const { return *this; }

private:
    std::string_view code_;  // a row of the catalogue, or a code_error's code: static
    std::vector<ErrorDetail> details_;
    std::optional<ErrorKind> kind_;
    int errno_ = 0;
    unsigned http_status_ = 0;
    std::string server_code_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> err(Error error) { return std::unexpected<Error>(std::move(error)); }

// The error of a row of person-facing texts (commands/person_texts.h, and the
// rows written below it, as the WAV reader's): `text` with each "{}" filled by
// the next detail, in order, carrying the code (static) and the details.
inline Error row_error(std::string_view code, std::string_view text, std::vector<ErrorDetail> details = {}) {
    std::string filled;
    std::size_t next = 0;
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find("{}", from);
        filled.append(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        if (next < details.size()) filled.append(details[next++].text);
        from = at + 2;
    }
    return Error(std::move(filled), code, std::move(details));
}

// An error whose text is `code` alone ("AUDIO_LEVEL_BUSY"), the code a
// window reacts to, carried as its code too so that it reads the code from
// the field (static, like a row's).
inline Error code_error(std::string_view code) { return Error(std::string(code), code, {}); }

// The system's words for `errnum` as an error that knows its errno's name,
// to be a detail of a catalogued text ("导出文件失败 {}: {}").
inline Error system_reason(int errnum) { return Error(std::string(std::strerror(errnum)), errnum); }

}  // namespace parlanto
