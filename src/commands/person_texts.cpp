#include "commands/person_texts.h"

namespace parlanto::commands {

Error make_person_error(std::string_view code, std::string_view text, std::vector<ErrorDetail> details) {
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

}  // namespace parlanto::commands
