// Random operation sequences on the accumulator and reading captions. The
// input is a little program: each step takes an opcode byte, a length byte
// and that many bytes of text. After every step the accumulator's invariants
// hold, handed-out texts are trimmed and non-empty, and the preview equals
// its direct full-copy computation.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "support/console.h"
#include "text/accumulator.h"
#include "text/accumulator_model.h"
#include "text/reading_captions.h"

using namespace parlanto::text;

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        parlanto::console::set_echo(false);
        return true;
    }();
    (void)quiet;
    CrossUtteranceAccumulator acc;
    ReadingCaptions captions;
    const std::optional<std::string> context = "- source=Kubernetes Pod\n- source=我们";
    std::size_t i = 0;
    double t = 0;
    while (i + 2 <= size) {
        const std::uint8_t op = data[i];
        const std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
        std::string text(reinterpret_cast<const char*>(data + i + 2), len);
        i += 2 + len;
        std::optional<double> when;
        switch ((op >> 4) & 3) {
            case 0: break;
            case 1: when = t; break;
            case 2:
                t += 0.5;
                when = t;
                break;
            default: when = t - 1.0; break;
        }
        std::optional<std::string> out;
        switch (op & 7) {
            case 0: out = acc.feed(text); break;
            case 1: out = acc.feed_reading_at(text, context, when); break;
            case 2: out = acc.try_emit_next(); break;
            case 3: out = acc.try_emit_reading(context); break;
            case 4: out = acc.flush(); break;
            case 5: check(acc.preview_reading_at(text, when) == testing::direct_preview(acc, text, when)); break;
            case 6: {
                std::string preview = acc.preview_reading_at(text, when);
                for (const Caption& c : captions.update(preview, context))
                    check(!c.original.empty() && c.revision >= 1);
                captions.request();
                break;
            }
            default: {
                std::vector<std::string> finals{text};
                for (const Caption& c : captions.commit(finals, context)) check(captions.complete(c));
                break;
            }
        }
        check(testing::well_formed_output(out));
        check(testing::check_invariants(acc).empty());
    }
    return 0;
}
